// Stands in for the archiver in the benchmark: a console program, like 7za.exe, that ends at
// once, so that a backup timed with it is the walk plus the cost of starting one program.
int wmain() { return 0; }
