#include "common/phrases.h"

#include <windows.h>

#include <iterator>

namespace kvx {

namespace {

struct Translation {
  const wchar_t* english;
  const wchar_t* portuguese;
};

// In the order of Phrase.
constexpr Translation kTranslations[] = {
    {L"==== {0} {1} started", L"==== {0} {1} iniciado"},
    {L"==== {0} ended after {1}", L"==== {0} terminado ap\u00F3s {1}"},
    {L"tool folder: {0}", L"pasta da ferramenta: {0}"},
    {L"plug-in folder: {0}", L"pasta de plug-ins: {0}"},
    {L"could not take the installation's lock, going on without it: {0}",
     L"n\u00E3o foi poss\u00EDvel travar a instala\u00E7\u00E3o, seguindo sem a trava: {0}"},
    {L"waited {0} for another run to end", L"esperou {0} pelo fim de outra execu\u00E7\u00E3o"},
    {L"waiting for another run of the tools ({0} is held)",
     L"esperando outra execu\u00E7\u00E3o das ferramentas ({0} est\u00E1 em uso)"},
    {L"interrupted by the end of the Windows session: run {0} again",
     L"interrompido pelo fim da sess\u00E3o do Windows: execute o {0} de novo"},
    {L"Salvadex is backing up the KVX files; wait for it to end",
     L"O Salvadex est\u00E1 fazendo o backup dos KVXs; espere terminar"},
    {L"Devolvex is restoring the KVX files; wait for it to end",
     L"O Devolvex est\u00E1 restaurando os KVXs; espere terminar"},
    {L"archiver: {0}", L"compactador: {0}"},
    {L"archiver could not be started: {0}", L"o compactador n\u00E3o p\u00F4de ser iniciado: {0}"},
    {L"archiver ended with exit code {0} after {1}",
     L"o compactador terminou com c\u00F3digo de sa\u00EDda {0} ap\u00F3s {1}"},
    {L"could not list {0}: {1}", L"n\u00E3o foi poss\u00EDvel listar {0}: {1}"},
    {L"could not make {0}: {1}", L"n\u00E3o foi poss\u00EDvel criar {0}: {1}"},
    {L"could not copy {0}: {1}", L"n\u00E3o foi poss\u00EDvel copiar {0}: {1}"},
    {L"could not move {0} to {1}: {2}", L"n\u00E3o foi poss\u00EDvel mover {0} para {1}: {2}"},
    {L"could not make sure {0} is on the disk: {1}",
     L"n\u00E3o foi poss\u00EDvel garantir que {0} est\u00E1 no disco: {1}"},
    {L"walk: {0} folders listed, {1} files selected, {2} copied, {3} already in the backup, "
     L"{4} problems",
     L"varredura: {0} pastas listadas, {1} arquivos selecionados, {2} copiados, {3} j\u00E1 no "
     L"backup, {4} problemas"},
    {L"the archive tested clean", L"o arquivo .zip passou no teste"},
    {L"the archive failed its test: building a fresh one from the backup folder",
     L"o arquivo .zip falhou no teste: criando um novo a partir da pasta de backup"},
    {L"the fresh archive failed its test too: the archive is left as it was",
     L"o novo arquivo .zip tamb\u00E9m falhou no teste: o arquivo .zip fica como estava"},
    {L"the fresh archive replaced the damaged one, which is kept as {0}",
     L"o novo arquivo .zip substituiu o danificado, que fica guardado como {0}"},
    {L"the fresh archive is now {0}", L"o novo arquivo .zip agora \u00E9 {0}"},
    {L"the archive could not be updated (exit code {0}): copies that the archiver could not read "
     L"are only in the backup folder",
     L"o arquivo .zip n\u00E3o p\u00F4de ser atualizado (c\u00F3digo de sa\u00EDda {0}): as "
     L"c\u00F3pias que o compactador n\u00E3o conseguiu ler est\u00E3o s\u00F3 na pasta de backup"},
    {L"the archive could not be updated (exit code {0}): the copies made since its last update "
     L"are only in the backup folder",
     L"o arquivo .zip n\u00E3o p\u00F4de ser atualizado (c\u00F3digo de sa\u00EDda {0}): as "
     L"c\u00F3pias feitas desde a sua \u00FAltima atualiza\u00E7\u00E3o est\u00E3o s\u00F3 na "
     L"pasta de backup"},
    {L"another program let go of the copies it held: updating the archive again",
     L"outro programa liberou as c\u00F3pias que segurava: atualizando o arquivo .zip de novo"},
    {L"the fresh archive could not be made (exit code {0}): the archive is left as it was",
     L"o novo arquivo .zip n\u00E3o p\u00F4de ser criado (c\u00F3digo de sa\u00EDda {0}): o "
     L"arquivo .zip fica como estava"},
    {L"the archive passed its test but lacks what the archiver could not read: those copies are "
     L"only in the backup folder",
     L"o arquivo .zip passou no teste mas n\u00E3o tem o que o compactador n\u00E3o conseguiu "
     L"ler: essas c\u00F3pias est\u00E3o s\u00F3 na pasta de backup"},
    {L"not backed up {0}: the backup folder holds {1}, a file whose name differs only in case",
     L"sem backup {0}: a pasta de backup tem {1}, um arquivo cujo nome difere s\u00F3 em "
     L"mai\u00FAsculas e min\u00FAsculas"},
    {L"no backup folder {0}: the archiver is not started",
     L"sem pasta de backup {0}: o compactador n\u00E3o \u00E9 iniciado"},
    {L"the archive could not be listed: nothing is restored",
     L"o arquivo .zip n\u00E3o p\u00F4de ser listado: nada \u00E9 restaurado"},
    {L"could not clear {0}: {1}: what the archive would give comes from the backup folder",
     L"n\u00E3o foi poss\u00EDvel limpar {0}: {1}: o que o arquivo .zip daria vem da pasta de "
     L"backup"},
    {L"{0} into {1}, {2}", L"{0} em {1}, {2}"},
    {L"refused the archive's entry {0}: its name would lead out of the folder it is put in",
     L"recusada a entrada {0} do arquivo .zip: seu nome levaria para fora da pasta onde seria "
     L"posta"},
    {L"{0} copies of the backup folder that the archive lacks were put back as they are: there "
     L"is no record to check them against",
     L"{0} c\u00F3pias da pasta de backup que faltam no arquivo .zip foram postas de volta como "
     L"est\u00E3o: n\u00E3o h\u00E1 registro para confer\u00EA-las"},
    {L"could not put back {0}: {1}", L"n\u00E3o foi poss\u00EDvel p\u00F4r de volta {0}: {1}"},
    {L"no backup folder {0}: nothing is restored",
     L"sem pasta de backup {0}: nada \u00E9 restaurado"},
    {L"left out {0}: its name is a device's, which the archiver would read instead of the file",
     L"deixado de fora {0}: o nome \u00E9 de um dispositivo, que o compactador leria no lugar do "
     L"arquivo"},
    {L"the extraction did not end clean: each file that came out is checked against its entry's "
     L"size and CRC-32, and the backup folder gives the rest",
     L"a extra\u00E7\u00E3o n\u00E3o terminou limpa: cada arquivo extra\u00EDdo \u00E9 "
     L"conferido com o tamanho e o CRC-32 da sua entrada, e a pasta de backup d\u00E1 o resto"},
    {L"the archive could not be extracted whole: restoring from the backup folder instead",
     L"o arquivo .zip n\u00E3o p\u00F4de ser extra\u00EDdo inteiro: restaurando a partir da "
     L"pasta de backup"},
    {L"the archive's listing could not be read: the copies in the backup folder are put back "
     L"unchecked",
     L"a listagem do arquivo .zip n\u00E3o p\u00F4de ser lida: as c\u00F3pias da pasta de backup "
     L"s\u00E3o postas de volta sem verifica\u00E7\u00E3o"},
    {L"the entries chosen from the archive's listing could not be read back: the copies in the "
     L"backup folder are put back unchecked",
     L"as entradas escolhidas da listagem do arquivo .zip n\u00E3o puderam ser relidas: as "
     L"c\u00F3pias da pasta de backup s\u00E3o postas de volta sem verifica\u00E7\u00E3o"},
    {L"not restored {0}: its copy {1} differs from what the archive recorded (size or CRC-32)",
     L"n\u00E3o restaurado {0}: a c\u00F3pia {1} difere do que o arquivo .zip registrou "
     L"(tamanho ou CRC-32)"},
    {L"not restored {0}: the backup folder has no copy {1}",
     L"n\u00E3o restaurado {0}: a pasta de backup n\u00E3o tem a c\u00F3pia {1}"},
    {L"{0} did not come out of the archive under its own name: its copy in the backup folder is "
     L"used, checked against the archive",
     L"{0} n\u00E3o saiu do arquivo .zip com o pr\u00F3prio nome: \u00E9 usada a c\u00F3pia da "
     L"pasta de backup, verificada contra o arquivo .zip"},
    {L"waited {1} for another program to let go of {0}",
     L"esperou {1} que outro programa liberasse {0}"},
    {L"the archiver is not bound to this tool: ended from outside, the tool leaves it running: {0}",
     L"o compactador n\u00E3o est\u00E1 preso a esta ferramenta: encerrada de fora, a ferramenta o "
     L"deixa rodando: {0}"},
    {L"ended an archiver left running by a run cut short (process {0}): {1}",
     L"encerrado um compactador deixado rodando por uma execu\u00E7\u00E3o interrompida (processo "
     L"{0}): {1}"},
    {L"could not end an archiver left running by a run cut short (process {0}): {2} The run goes "
     L"on beside it: {1}",
     L"n\u00E3o foi poss\u00EDvel encerrar um compactador deixado rodando por uma "
     L"execu\u00E7\u00E3o interrompida (processo {0}): {2} A execu\u00E7\u00E3o segue ao lado "
     L"dele: {1}"},
    {L"an archiver left running by a run cut short (process {0}) was told to end and still ran "
     L"after {2}: {1}",
     L"um compactador deixado rodando por uma execu\u00E7\u00E3o interrompida (processo {0}) "
     L"recebeu ordem de encerrar e ainda rodava ap\u00F3s {2}: {1}"},
    {L"(its command line could not be read: {0})",
     L"(a linha de comando n\u00E3o p\u00F4de ser lida: {0})"},
    {L"could not clear {0}: {1}: extracting into {2} instead",
     L"n\u00E3o foi poss\u00EDvel limpar {0}: {1}: extraindo em {2}"},
    {L"could not limit the search for DLLs to the system folder: {0}",
     L"n\u00E3o foi poss\u00EDvel limitar a busca de DLLs \u00E0 pasta do sistema: {0}"},
    {L"could not have junctions made by non-administrators refused (RedirectionGuard): {0}",
     L"n\u00E3o foi poss\u00EDvel recusar jun\u00E7\u00F5es criadas por n\u00E3o "
     L"administradores (RedirectionGuard): {0}"},
    {L"could not turn off UAC file virtualization: {0}",
     L"n\u00E3o foi poss\u00EDvel desligar a virtualiza\u00E7\u00E3o de arquivos do UAC: {0}"},
    {L"{0} could not write its lock or its log in {1}: {2} Run it as an administrator, or "
     L"install the tools in a folder their users may write to.",
     L"{0} n\u00E3o p\u00F4de gravar sua trava ou seu log em {1}: {2} Execute-o como "
     L"administrador, ou instale as ferramentas numa pasta em que seus usu\u00E1rios possam "
     L"gravar."},
    {L"{0} ended before its account: its log says how far it came",
     L"{0} terminou antes do seu balan\u00E7o: seu log diz at\u00E9 onde chegou"},
    {L"could not give {0} the permissions of its folder: {1} (the restored files the system "
     L"refuses the same are not named one by one; they are restored all the same)",
     L"n\u00E3o foi poss\u00EDvel dar a {0} as permiss\u00F5es de sua pasta: {1} (os arquivos "
     L"restaurados que o sistema recusar da mesma forma n\u00E3o s\u00E3o nomeados um a um; "
     L"s\u00E3o restaurados mesmo assim)"},
    {L"{0} restored files in all could not be given the permissions of their folders",
     L"{0} arquivos restaurados ao todo n\u00E3o receberam as permiss\u00F5es de suas pastas"},
    {L"refused the archive's entry {0}: no Windows file can have its name (a control character, "
     L"or one of \" * < > ? |)",
     L"recusada a entrada {0} do arquivo .zip: nenhum arquivo do Windows pode ter esse nome (um "
     L"caractere de controle, ou um de \" * < > ? |)"},
    {L"refused the archive's entry {0}: an entry before it names the same file or folder in "
     L"another case, and Windows takes the two for one",
     L"recusada a entrada {0} do arquivo .zip: uma entrada anterior nomeia o mesmo arquivo ou "
     L"pasta em outras mai\u00FAsculas e min\u00FAsculas, e o Windows toma as duas por uma"},
    {L"not restored {0}: a copy before it in the backup folder has the same name or folder in "
     L"another case, and Windows takes the two for one",
     L"n\u00E3o restaurado {0}: uma c\u00F3pia anterior na pasta de backup tem o mesmo nome ou "
     L"pasta em outras mai\u00FAsculas e min\u00FAsculas, e o Windows toma as duas por uma"},
    {L"left out {0}: a file the tools write beside a target of theirs, never a plug-in file",
     L"deixado de fora {0}: um arquivo que as ferramentas gravam ao lado de um destino seu, "
     L"nunca um arquivo de plug-in"},
    {L"the archive names entries that were refused: nothing is extracted from it, and what it "
     L"would give comes from the backup folder, checked against the archive",
     L"o arquivo .zip nomeia entradas recusadas: nada \u00E9 extra\u00EDdo dele, e o que ele "
     L"daria vem da pasta de backup, verificado contra o arquivo .zip"},
    {L"could not take the installation's lock {0}: {1} Nothing was done: run the tool again once "
     L"this account may open that file.",
     L"n\u00E3o foi poss\u00EDvel travar a instala\u00E7\u00E3o com {0}: {1} Nada foi feito: "
     L"execute a ferramenta de novo quando esta conta puder abrir esse arquivo."},
    {L"tried {0} again for {1}: access was denied", L"tentou {0} de novo por {1}: acesso negado"},
    {L"the update failed but the archive tested clean: updating a copy of it from the backup "
     L"folder, so that it keeps every entry; the archive stays as it was until the copy tests "
     L"clean",
     L"a atualiza\u00E7\u00E3o falhou mas o arquivo .zip passou no teste: atualizando uma "
     L"c\u00F3pia dele a partir da pasta de backup, para que guarde todas as entradas; o arquivo "
     L".zip fica como estava at\u00E9 a c\u00F3pia passar no teste"},
    {L"{0} bytes after the end of the archive in {1} are left out of its copy",
     L"{0} bytes depois do fim do arquivo .zip em {1} ficam fora da c\u00F3pia"},
    {L"the copy of the archive could not be updated (exit code {0}): building a fresh archive "
     L"from the backup folder instead, the archive kept beside it",
     L"a c\u00F3pia do arquivo .zip n\u00E3o p\u00F4de ser atualizada (c\u00F3digo de "
     L"sa\u00EDda {0}): criando um novo a partir da pasta de backup, o arquivo .zip guardado ao "
     L"lado"},
    {L"the fresh archive is now {0}; the archive it replaced is kept as {1}, with what only it "
     L"held",
     L"o novo arquivo .zip agora \u00E9 {0}; o que ele substituiu fica guardado como {1}, com o "
     L"que s\u00F3 ele tinha"},
    {L"the fresh archive {0} tested clean but could not take the place of {1}: {2} The archive "
     L"stays as it was; the next run puts the fresh one in place",
     L"o novo arquivo .zip {0} passou no teste mas n\u00E3o p\u00F4de tomar o lugar de {1}: {2} O "
     L"arquivo .zip fica como estava; a pr\u00F3xima execu\u00E7\u00E3o p\u00F5e o novo no lugar"},
    {L"{0}, left by an earlier run, tested clean: it takes the archive's place",
     L"{0}, deixado por uma execu\u00E7\u00E3o anterior, passou no teste: toma o lugar do arquivo "
     L".zip"},
    {L"{0}, left by an earlier run, failed its test: removed",
     L"{0}, deixado por uma execu\u00E7\u00E3o anterior, falhou no teste: removido"},
    {L"not backed up {0}: the plug-in folder holds {1}, a folder whose name differs only in case",
     L"sem backup {0}: a pasta de plug-ins tem {1}, uma pasta cujo nome difere s\u00F3 em "
     L"mai\u00FAsculas e min\u00FAsculas"},
    {L"removed {0}: a file of the tools' own, left by a run cut short",
     L"removido {0}: um arquivo das pr\u00F3prias ferramentas, deixado por uma execu\u00E7\u00E3o "
     L"interrompida"},
    {L"the archive's listing could not be read whole: the backup folder was not held against it",
     L"a listagem do arquivo compactado n\u00E3o p\u00F4de ser lida inteira: a pasta de backup "
     L"n\u00E3o foi conferida com ela"},
    {L"the archive lacks the copy {0}: the update takes it",
     L"falta no arquivo compactado a c\u00F3pia {0}: a atualiza\u00E7\u00E3o a inclui"},
    {L"the copy {0} is gone: its plug-in file {1} is copied again",
     L"a c\u00F3pia {0} sumiu: o arquivo de plug-in {1} \u00E9 copiado de novo"},
    {L"the copy {0} is gone", L"a c\u00F3pia {0} sumiu"},
    {L"{0} is not a file, where the copy of the archive's entry belongs",
     L"{0} n\u00E3o \u00E9 um arquivo, onde fica a c\u00F3pia da entrada do arquivo compactado"},
    {L"the copy {0} holds {1} bytes, the archive recorded {2}",
     L"a c\u00F3pia {0} tem {1} bytes, o arquivo compactado registrou {2}"},
    {L"the copy {0} differs from what the archive recorded (CRC-32 {1}, recorded {2})",
     L"a c\u00F3pia {0} difere do que o arquivo compactado registrou (CRC-32 {1}, registrado {2})"},
    {L"could not read the copy {0}: {1}", L"n\u00E3o foi poss\u00EDvel ler a c\u00F3pia {0}: {1}"},
    {L"the copy {0} stays held by another program: the next run reads it",
     L"a c\u00F3pia {0} continua em uso por outro programa: a pr\u00F3xima execu\u00E7\u00E3o a "
     L"l\u00EA"},
    {L"the copy {0} differs from the archive's entry but is newer: the update takes it",
     L"a c\u00F3pia {0} difere da entrada do arquivo compactado, mas \u00E9 mais nova: a "
     L"atualiza\u00E7\u00E3o a inclui"},
    {L"{0} put right from the archive", L"{0} corrigido a partir do arquivo compactado"},
    {L"could not put {0} right from the archive: {1}",
     L"n\u00E3o foi poss\u00EDvel corrigir {0} a partir do arquivo compactado: {1}"},
    {L"the archiver could not extract {0} whole: the copy stays as it is",
     L"o compactador n\u00E3o p\u00F4de extrair {0} inteiro: a c\u00F3pia fica como est\u00E1"},
    {L"proof: {0} entries of the archive held against the backup folder, {1} copies ({2} bytes) "
     L"re-read, {3} put right, {4} found wrong",
     L"prova: {0} entradas do arquivo compactado conferidas com a pasta de backup, {1} c\u00F3pias "
     L"({2} bytes) relidas, {3} corrigidas, {4} erradas"},
    {L"before the rebuild, every copy is held against the damaged archive",
     L"antes da reconstru\u00E7\u00E3o, cada c\u00F3pia \u00E9 conferida com o arquivo compactado "
     L"danificado"},
    {L"could not read where the round of re-reading stands from {0}: {1}: the round starts again",
     L"n\u00E3o foi poss\u00EDvel ler em {0} onde est\u00E1 a rodada de releitura: {1}: a rodada "
     L"recome\u00E7a"},
    {L"{0} does not say where the round of re-reading stands: the round starts again",
     L"{0} n\u00E3o diz onde est\u00E1 a rodada de releitura: a rodada recome\u00E7a"},
    {L"could not keep where the round of re-reading stands in {0}: {1}",
     L"n\u00E3o foi poss\u00EDvel guardar em {0} onde est\u00E1 a rodada de releitura: {1}"},
    {L"where the round of re-reading stands is kept in {0} instead",
     L"o ponto da rodada de releitura fica guardado em {0}"},
    {L"the round of re-reading did not move on: the next run starts where it was last kept",
     L"a rodada de releitura n\u00E3o avan\u00E7ou: a pr\u00F3xima execu\u00E7\u00E3o come\u00E7a "
     L"onde ela foi guardada por \u00FAltimo"},
    {L"a folder holds its name", L"uma pasta tem esse nome"},
    {L"the archive kept as {0} through an update cut short is whole again as {1}",
     L"o arquivo guardado como {0} durante uma atualiza\u00E7\u00E3o interrompida voltou a ser "
     L"{1}"},
    {L"{0}, kept through an update cut short, is no longer needed: {1} tested clean",
     L"{0}, guardado durante uma atualiza\u00E7\u00E3o interrompida, n\u00E3o \u00E9 mais "
     L"necess\u00E1rio: {1} passou no teste"},
    {L"{0}, kept through an update cut short, failed its test too: removed",
     L"{0}, guardado durante uma atualiza\u00E7\u00E3o interrompida, tamb\u00E9m falhou no "
     L"teste: removido"},
    {L"removed {0}: the archiver's temporary file, left by a run cut short",
     L"removido {0}: o arquivo tempor\u00E1rio do compactador, deixado por uma execu\u00E7\u00E3o "
     L"interrompida"},
    {L"{0}, the archiver's temporary file left by a run cut short, tested clean and is now {1}",
     L"{0}, o arquivo tempor\u00E1rio do compactador deixado por uma execu\u00E7\u00E3o "
     L"interrompida, passou no teste e agora \u00E9 {1}"},
    {L"the archiver showed no progress for {1} and was ended: {0}",
     L"o compactador n\u00E3o mostrou progresso por {1} e foi encerrado: {0}"},
    {L"the archiver's output could not be written whole into {0}, so it is not read: {1}",
     L"a sa\u00EDda do compactador n\u00E3o p\u00F4de ser gravada inteira em {0} e n\u00E3o "
     L"foi lida: {1}"},
    {L"the archiver's output could not be written whole into {0}, so it is not read: it lists {1} "
     L"of the {2} entries the archive counts",
     L"a sa\u00EDda do compactador n\u00E3o p\u00F4de ser gravada inteira em {0} e n\u00E3o "
     L"foi lida: ela lista {1} das {2} entradas que o arquivo compactado conta"},
    {L"{0} files came out of a clean extraction, each checked here against its entry's size and "
     L"CRC-32",
     L"{0} arquivos sa\u00EDram de uma extra\u00E7\u00E3o limpa, cada um conferido aqui com o "
     L"tamanho e o CRC-32 da sua entrada"},
    {L"{0} files that came out matched their entries' size and CRC-32, checked here; {1} did not",
     L"{0} arquivos extra\u00EDdos conferiram com o tamanho e o CRC-32 das suas entradas; {1} "
     L"n\u00E3o"},
    {L"{0} came out of the archive unlike its entry (size or CRC-32), and was removed: the entry "
     L"is damaged; the next source gives it",
     L"{0} saiu do arquivo .zip diferente da sua entrada (tamanho ou CRC-32) e foi removido: a "
     L"entrada est\u00E1 danificada; a pr\u00F3xima fonte o d\u00E1"},
    {L"{0} could not be listed whole: the restore reads {1}, the archive kept through an update "
     L"cut short",
     L"{0} n\u00E3o p\u00F4de ser listado inteiro: a restaura\u00E7\u00E3o l\u00EA {1}, o "
     L"arquivo .zip mantido durante uma atualiza\u00E7\u00E3o interrompida"},
    {L"not backed up {0}: the backup folder holds {1} at its copy's place, and that is no file",
     L"sem backup {0}: a pasta de backup tem {1} no lugar da c\u00F3pia, e isso n\u00E3o \u00E9 "
     L"um arquivo"},
    {L"not backed up {0}: its copy would be {1}, a name the tools keep for their own files, which "
     L"no archive holds",
     L"sem backup {0}: a c\u00F3pia seria {1}, um nome que as ferramentas reservam para seus "
     L"pr\u00F3prios arquivos, que nenhum arquivo compactado guarda"},
    {L"the archiver ended with 0 without saying \"{0}\": its step did not end",
     L"o arquivador terminou com 0 sem dizer \"{0}\": sua etapa n\u00E3o terminou"},
    {L"the copy {0} differs from the archive's entry and is dated before it: the update takes it",
     L"a c\u00F3pia {0} difere da entrada do arquivo compactado e tem data anterior a ela: a "
     L"atualiza\u00E7\u00E3o a inclui"},
    {L"{0} stays wrong: the archive's update leaves it out",
     L"{0} continua errado: a atualiza\u00E7\u00E3o do arquivo compactado o deixa de fora"},
    {L"could not write {0}, the list of the copies the update leaves out, so the archive is not "
     L"updated: {1}",
     L"n\u00E3o foi poss\u00EDvel gravar {0}, a lista das c\u00F3pias que a "
     L"atualiza\u00E7\u00E3o deixa de fora, ent\u00E3o o arquivo compactado n\u00E3o \u00E9 "
     L"atualizado: {1}"},
    {L"{0} is left out of the update until a run re-reads it: its entry's local time is an hour "
     L"off (the UTC offset changed since)",
     L"{0} fica fora da atualiza\u00E7\u00E3o at\u00E9 que uma execu\u00E7\u00E3o o releia: a "
     L"hora local da sua entrada difere em uma hora (o fuso mudou desde ent\u00E3o)"},
    {L"1 file came out of a clean extraction, checked here against its entry's size and CRC-32",
     L"1 arquivo saiu de uma extra\u00E7\u00E3o limpa, conferido aqui com o tamanho e o CRC-32 "
     L"da sua entrada"},
    {L"1 file that came out matched its entry's size and CRC-32, checked here; {1} did not",
     L"1 arquivo extra\u00EDdo conferiu com o tamanho e o CRC-32 da sua entrada; {1} n\u00E3o"},
    {L"{0} did not come out of the archive: its extraction stopped before it; the next source "
     L"gives it",
     L"{0} n\u00E3o saiu do arquivo .zip: a extra\u00E7\u00E3o parou antes dele; a "
     L"pr\u00F3xima fonte o d\u00E1"},
    {L"{0} is not extracted again: it needs {1} bytes and the volume has {2} free (the disk is "
     L"full); the next source gives it where there is room",
     L"{0} n\u00E3o \u00E9 extra\u00EDdo de novo: precisa de {1} bytes e o volume tem {2} "
     L"livres (o disco est\u00E1 cheio); a pr\u00F3xima fonte o d\u00E1 onde houver espa\u00E7o"},
    {L"the extraction did not end: the {0} files it left that fit in the volume's free room are "
     L"extracted again, smallest first",
     L"a extra\u00E7\u00E3o n\u00E3o terminou: os {0} arquivos que ela deixou e que cabem no "
     L"espa\u00E7o livre do volume s\u00E3o extra\u00EDdos de novo, os menores primeiro"},
    {L"the extraction did not end: the 1 file it left that fits in the volume's free room is "
     L"extracted again",
     L"a extra\u00E7\u00E3o n\u00E3o terminou: o 1 arquivo que ela deixou e que cabe no "
     L"espa\u00E7o livre do volume \u00E9 extra\u00EDdo de novo"},
    {L"the archive could not give every file whole: {0}, kept through an update cut short, is "
     L"asked for each of the others by its name, size and CRC-32",
     L"o arquivo .zip n\u00E3o p\u00F4de dar todos os arquivos inteiros: {0}, mantido durante "
     L"uma atualiza\u00E7\u00E3o interrompida, \u00E9 consultado para cada um dos outros por "
     L"nome, tamanho e CRC-32"},
    {L"the listing of {0} is read again through the pipe, held in memory",
     L"a listagem de {0} \u00E9 lida de novo pelo pipe, mantida na mem\u00F3ria"},
    {L"{0} could not be listed: the restore read {1}, the archive kept through an update cut "
     L"short",
     L"{0} n\u00E3o p\u00F4de ser listado: a restaura\u00E7\u00E3o leu {1}, o arquivo .zip "
     L"mantido durante uma atualiza\u00E7\u00E3o interrompida"},
    {L"{0} files came from {1}: {2} could not give them whole",
     L"{0} arquivos vieram de {1}: {2} n\u00E3o p\u00F4de d\u00E1-los inteiros"},
    {L"1 file came from {1}: {2} could not give it whole",
     L"1 arquivo veio de {1}: {2} n\u00E3o p\u00F4de d\u00E1-lo inteiro"},
    {L"restored {0} files", L"restaurados {0} arquivos"},
    {L"restored 1 file", L"restaurado 1 arquivo"},
    {L"{0} could not be put back", L"{0} n\u00E3o puderam ser postos de volta"},
    {L"1 could not be put back", L"1 n\u00E3o p\u00F4de ser posto de volta"},
    {L"1 copy of the backup folder that the archive lacks was put back as it is: there is no "
     L"record to check it against",
     L"1 c\u00F3pia da pasta de backup que falta no arquivo .zip foi posta de volta como "
     L"est\u00E1: n\u00E3o h\u00E1 registro para confer\u00ED-la"},
    {L"archives left beside each other: {0}; each is tested and listed, and the name goes to "
     L"one that holds, whole, every entry any of them holds whole",
     L"arquivos compactados deixados lado a lado: {0}; cada um \u00E9 testado e listado, e o nome "
     L"fica com um que guarda, inteira, cada entrada que algum deles guarda inteira"},
    {L"{0} tested clean and holds, whole, every entry any of them holds whole: it is now {1}",
     L"{0} passou no teste e guarda, inteira, cada entrada que algum deles guarda inteira: agora "
     L"\u00E9 {1}"},
    {L"{0} failed its test: it is kept as {1}", L"{0} falhou no teste: fica guardado como {1}"},
    {L"removed {0}: {1} holds, whole, every entry it holds",
     L"removido {0}: {1} guarda, inteira, cada entrada que ele guarda"},
    {L"removed {0}: it failed its test and the archiver lists no entry of it",
     L"removido {0}: falhou no teste e o compactador n\u00E3o lista nenhuma entrada dele"},
    {L"{0} holds entries that {1} lacks: it stays as it is",
     L"{0} guarda entradas que faltam em {1}: fica como est\u00E1"},
    {L"no archive here holds, whole, every entry the others hold whole: a fresh one is built from "
     L"the backup folder, after every copy is held against them",
     L"nenhum arquivo compactado aqui guarda, inteira, cada entrada que os outros guardam "
     L"inteira: um novo \u00E9 criado a partir da pasta de backup, depois que cada c\u00F3pia "
     L"\u00E9 conferida com eles"},
    {L"{0} put right from {1}", L"{0} corrigida a partir de {1}"},
    {L"could not put {0} right from {1}: {2}",
     L"n\u00E3o foi poss\u00EDvel corrigir {0} a partir de {1}: {2}"},
    {L"the archive as it was before this run's update, kept as {0}, is again {1}",
     L"o arquivo .zip como era antes da atualiza\u00E7\u00E3o desta execu\u00E7\u00E3o, "
     L"guardado como {0}, voltou a ser {1}"},
    {L"{0}, the archive as it was before this run's update, is no longer needed: {1} tested "
     L"clean and holds all it held",
     L"{0}, o arquivo .zip como era antes da atualiza\u00E7\u00E3o desta execu\u00E7\u00E3o, "
     L"n\u00E3o \u00E9 mais necess\u00E1rio: {1} passou no teste e guarda tudo o que ele "
     L"guardava"},
    {L"removed {0}: the archiver's temporary file of this run's update, which did not end",
     L"removido {0}: o arquivo tempor\u00E1rio do compactador da atualiza\u00E7\u00E3o desta "
     L"execu\u00E7\u00E3o, que n\u00E3o terminou"},
    {L"the archive's update did not end (exit code {0} without the archiver's closing line): the "
     L"archive is kept as it was, and the copies made since its last update are only in the "
     L"backup folder",
     L"a atualiza\u00E7\u00E3o do arquivo .zip n\u00E3o terminou (c\u00F3digo de sa\u00EDda {0} "
     L"sem a linha final do compactador): o arquivo .zip fica como estava, e as c\u00F3pias feitas "
     L"desde a sua \u00FAltima atualiza\u00E7\u00E3o est\u00E3o s\u00F3 na pasta de backup"},
    {L"the backup archive was found damaged this run: it failed its test",
     L"o arquivo .zip do backup foi encontrado danificado nesta execu\u00E7\u00E3o: falhou no "
     L"teste"},
    {L"(error {0})", L"(erro {0})"},
    {L"Unknown error.", L"Erro desconhecido."},
};
static_assert(std::size(kTranslations) == static_cast<size_t>(Phrase::kUnknownError) + 1,
              "one translation for each phrase");

}  // namespace

bool SpeaksPortuguese() {
  static const bool portuguese = PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_PORTUGUESE;
  return portuguese;
}

std::wstring Say(Phrase phrase, std::initializer_list<std::wstring> values) {
  return SayIn(SpeaksPortuguese(), phrase, values);
}

std::wstring SayIn(bool portuguese, Phrase phrase, std::initializer_list<std::wstring> values) {
  const Translation& translation = kTranslations[static_cast<size_t>(phrase)];
  const std::wstring pattern = portuguese ? translation.portuguese : translation.english;
  std::wstring text;
  for (size_t at = 0; at < pattern.size(); ++at) {
    const size_t index = at + 2 < pattern.size() && pattern[at] == L'{' && pattern[at + 2] == L'}'
                             ? static_cast<size_t>(pattern[at + 1] - L'0')
                             : values.size();
    if (index < values.size()) {
      text += values.begin()[index];
      at += 2;
    } else {
      text += pattern[at];
    }
  }
  return text;
}

}  // namespace kvx
