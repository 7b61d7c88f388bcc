// server-log.h: client-supplied text made safe for the server's console lines.
#pragma once

#include <string>

// `text` with every control character (C0, DEL and C1) and every byte that is not part of valid
// UTF-8 written as "\xNN", and the backslash as "\\", so no terminal sequence from a client
// reaches the console and escaped output stays unambiguous. Other UTF-8 passes unchanged.
std::string server_log_text(const std::string &text);
