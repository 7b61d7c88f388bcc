// server-request.h: the form fields of a transcription request and the run parameters they lead to.
#pragma once

#include "common-params.h"
#include "common-print.h"
#include "server-response.h"
#include "sorvan.h"

#include <httplib.h>

#include <optional>

// Applies the request's form fields to `params` (a per-request copy of the
// server's options); a field that is absent leaves its value unchanged.
// Numbers are read by leading-number parsing; a numeric field without a
// leading number, out of its type's range or not finite gives a 400
// failure naming the field. Booleans are true exactly for "true", "1",
// "yes" and "y".
std::optional<server_failure> server_apply_form(const httplib::Request &req, sorvan_params &params);

// True for the texts a boolean form field accepts as true.
bool server_form_bool(const std::string &text);

// The run parameters of one request. Text fields point into `params`,
// which must outlive the run. The printing callbacks are set only with
// --print-realtime and --print-progress, with `print_data` as their user
// data; `abort_callback` (with `abort_data`) stops the run when the
// client has gone.
sorvan_full_params server_full_params(const sorvan_params &params, sorvan_print_user_data *print_data,
                                      tarn_abort_callback abort_callback, void *abort_data);
