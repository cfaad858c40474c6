// The window that both tools show while they work: the same design, its size and text apart.
// It sits beside the window layer, so that the helpers the jobs share need no windows.
#pragma once

#include <string>

#include "forms/forms.h"

namespace kvx {

// Lays out `form` as an "Update de KVXs" window of the given client width, with `label` as its
// one-line status text: Tahoma throughout, the label bold and larger, at 10,5, sized to fit.
void DesignUpdaterWindow(forms::TForm& form, forms::TLabel& label, int clientWidth, int labelWidth,
                         const std::wstring& labelCaption);

}  // namespace kvx
