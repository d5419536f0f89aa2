#pragma once

// The open format dialog's state; its rows, drawing and downloads live in
// format_dialog.h.
#include "browser/format_dialog.h"
