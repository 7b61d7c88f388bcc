// sorvan-file-loader.h: model loaders over open files, shared by the speech and voice activity models.
#pragma once

#include "sorvan.h"

#include <cstdint>

// A loader reading path from its start; the loader's release closes it. Returns false when the
// file cannot be opened. size is the file's byte count, or -1 when it is not a regular file (a
// pipe), so readers can bound the counts they trust.
bool sorvan_file_loader_open(const char *path, sorvan_model_loader &loader, int64_t &size);
