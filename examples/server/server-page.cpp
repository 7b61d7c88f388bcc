// server-page.cpp: the HTML page sorvan-server shows at its root.
#include "server-page.h"

namespace {

const char *k_head = R"(<!DOCTYPE html>
<html>
<head>
    <title>Sorvan Server</title>
    <meta charset="utf-8">
    <meta name="viewport" content="width=device-width">
    <style>
    body {
        font-family: sans-serif;
    }
    form {
        display: flex;
        flex-direction: column;
        align-items: flex-start;
    }
    label {
        margin-bottom: 0.5rem;
    }
    input, select {
        margin-bottom: 1rem;
    }
    button {
        margin-top: 1rem;
    }
    </style>
</head>
<body>
    <h1>Sorvan Server</h1>
)";

const char *k_form_fields = R"(
        <label for="file">Choose an audio file:</label>
        <input type="file" id="file" name="file" accept="audio/*" required><br>

        <label for="temperature">Temperature:</label>
        <input type="number" id="temperature" name="temperature" value="0.0" step="0.01" placeholder="e.g., 0.0"><br>

        <label for="response_format">Response Format:</label>
        <select id="response_format" name="response_format">
            <option value="verbose_json">Verbose JSON</option>
            <option value="json">JSON</option>
            <option value="text">Text</option>
            <option value="srt">SRT</option>
            <option value="vtt">VTT</option>
        </select><br>

        <button type="submit">Submit</button>
    </form>
    </div>
</body>
</html>
)";

} // namespace

std::string server_page_html(const server_params &sparams) {
    const std::string base     = "curl 127.0.0.1:" + std::to_string(sparams.port);
    const std::string endpoint = sparams.request_path + sparams.inference_path;
    std::string page           = k_head;
    page += "\n    <h2>" + endpoint + "</h2>\n";
    page += "    <pre>\n" + base + endpoint + " \\\n" +
            "-H \"Content-Type: multipart/form-data\" \\\n"
            "-F file=\"@&lt;file-path&gt;\" \\\n"
            "-F temperature=\"0.0\" \\\n"
            "-F temperature_inc=\"0.2\" \\\n"
            "-F response_format=\"json\"\n"
            "    </pre>\n";
    page += "\n    <h2>" + sparams.request_path + "/load</h2>\n";
    page += "    <pre>\n" + base + sparams.request_path + "/load \\\n" +
            "-H \"Content-Type: multipart/form-data\" \\\n"
            "-F model=\"&lt;path-to-model-file&gt;\"\n"
            "    </pre>\n";
    page += "\n    <div>\n        <h2>Try it out</h2>\n";
    page += "    <form action=\"" + endpoint + "\" method=\"POST\" enctype=\"multipart/form-data\">\n";
    page += k_form_fields;
    return page;
}
