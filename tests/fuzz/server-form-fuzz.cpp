// libFuzzer target: the server's mapping from form fields to run settings must take any field
// texts: it either throws the conversion errors its contract names (answered with status 500) or
// yields settings, never crashes or reads out of bounds. The input is lines "name=value"; the
// dictionary server-form-fuzz.dict lists the field names.
#include "server-request.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    httplib::Request req;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line  = text.substr(at, end - at);
        const size_t eq         = line.find('=');
        const std::string name  = line.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        req.files.emplace(name, httplib::MultipartFormData{name, value, "", ""});
        at = end + 1;
    }
    sorvan_params params;
    try {
        server_apply_form(req, params);
    } catch (const std::invalid_argument &) {
        return 0;
    } catch (const std::out_of_range &) {
        return 0;
    }
    sorvan_print_user_data print_data = {&params, nullptr, 0};
    const sorvan_full_params w        = server_full_params(params, &print_data, nullptr, nullptr);
    (void)w;
    return 0;
}
