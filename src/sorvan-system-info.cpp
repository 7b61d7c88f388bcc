// The system-information text: the accelerators this library was built with and the features
// each registered backend reports.
#include "sorvan-impl.h"

#include <string>

namespace {

// The backend's name and its features, when it answers the feature query.
void append_backend_features(std::string &text, tarn_backend_reg_t reg) {
    auto get_features =
        (tarn_backend_get_features_t)tarn_backend_reg_get_proc_address(reg, "tarn_backend_get_features");
    if (get_features == nullptr) return;
    text += tarn_backend_reg_name(reg);
    text += " : ";
    for (const tarn_backend_feature *f = get_features(reg); f->name != nullptr; ++f) {
        text += std::string(f->name) + " = " + f->value + " | ";
    }
}

} // namespace

const char *sorvan_print_system_info(void) {
    static std::string text;
    text = "SORVAN : COREML = 0 | OPENVINO = 0 | ";
    for (size_t i = 0; i < tarn_backend_reg_count(); ++i) append_backend_features(text, tarn_backend_reg_get(i));
    return text.c_str();
}
