// server-page.cpp: the HTML page sorvan-server shows at its root.
#include "server-page.h"

namespace {

// The head ends inside the body; server_page_html appends the routes, the form and the result
// section, and the closing tags come from k_result.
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

// These fields follow the opening form tag that server_page_html writes with its action, and close
// both the form and the "Try it out" div it opens; "temperature" and "response_format" are names
// the server's form table reads, and "file" is the field holding the audio.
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
)";

// Progress, result and downloads of a transcription submitted from the page. Transcript text is
// only ever set as text, never parsed as markup.
const char *k_result = R"page(
    <div id="progress" hidden>Transcribing <span id="file-name"></span>... <span id="elapsed">0</span> s</div>
    <div id="error" role="alert" hidden></div>
    <div id="result" hidden>
        <h3>Text</h3>
        <pre id="result-text"></pre>
        <table id="segments" hidden>
            <thead><tr><th>Start</th><th>End</th><th>Text</th></tr></thead>
            <tbody></tbody>
        </table>
        <p id="downloads"></p>
    </div>
    <script>
    (() => {
        const form = document.querySelector('form');
        const $ = (id) => document.getElementById(id);
        const pad = (v, n) => String(v).padStart(n, '0');
        const stamp = (t, sep) => {
            const ms = Math.round((t || 0) * 1000);
            return pad(Math.floor(ms / 3600000), 2) + ':' + pad(Math.floor(ms / 60000) % 60, 2) + ':' +
                   pad(Math.floor(ms / 1000) % 60, 2) + sep + pad(ms % 1000, 3);
        };
        const cue = (s, sep) => stamp(s.start, sep) + ' --> ' + stamp(s.end, sep) + '\n' + s.text.trim() + '\n';
        const srt = (segs) => segs.map((s, i) => (i + 1) + '\n' + cue(s, ',')).join('\n');
        const vtt = (segs) => 'WEBVTT\n\n' + segs.map((s) => cue(s, '.')).join('\n');
        const offer = (name, type, body) => {
            const a = document.createElement('a');
            a.href = URL.createObjectURL(new Blob([body], {type}));
            a.download = name;
            a.textContent = 'Download ' + name;
            $('downloads').append(a, ' ');
        };
        const errorText = (status, body) => {
            try {
                const e = JSON.parse(body).error;
                return status + ': ' + (typeof e === 'string' ? e : e.message);
            } catch (_) {
                return status + ': ' + body;
            }
        };
        const show = (format, body, base) => {
            let text = body, segs = null;
            if (format === 'json') text = JSON.parse(body).text;
            if (format === 'verbose_json') ({text, segments: segs} = JSON.parse(body));
            $('result-text').textContent = text;
            const rows = $('segments').tBodies[0];
            for (const s of segs || []) {
                const row = rows.insertRow();
                for (const value of [stamp(s.start, '.'), stamp(s.end, '.'), s.text]) row.insertCell().textContent = value;
            }
            $('segments').hidden = !segs;
            if (segs) {
                offer(base + '.srt', 'application/x-subrip', srt(segs));
                offer(base + '.vtt', 'text/vtt', vtt(segs));
            }
            if (format === 'srt') offer(base + '.srt', 'application/x-subrip', body);
            if (format === 'vtt') offer(base + '.vtt', 'text/vtt', body);
            offer(base + '.txt', 'text/plain', text);
            $('result').hidden = false;
        };
        form.addEventListener('submit', async (event) => {
            event.preventDefault();
            const file = form.elements.file.files[0];
            const format = form.elements.response_format.value;
            const base = (file ? file.name : '').replace(/\.[^.]*$/, '') || 'transcript';
            const button = form.querySelector('button');
            $('result').hidden = true;
            $('error').hidden = true;
            $('segments').tBodies[0].replaceChildren();
            $('downloads').replaceChildren();
            $('file-name').textContent = file ? file.name : '';
            $('elapsed').textContent = '0';
            $('progress').hidden = false;
            button.disabled = true;
            const started = Date.now();
            const timer = setInterval(() => { $('elapsed').textContent = Math.floor((Date.now() - started) / 1000); }, 250);
            try {
                const res = await fetch(form.action, {method: 'POST', body: new FormData(form)});
                const body = await res.text();
                if (!res.ok) throw new Error(errorText(res.status, body));
                show(format, body, base);
            } catch (e) {
                $('error').textContent = e.message;
                $('error').hidden = false;
            } finally {
                clearInterval(timer);
                $('progress').hidden = true;
                button.disabled = false;
            }
        });
    })();
    </script>
</body>
</html>
)page";

} // namespace

std::string server_page_html(const server_params &sparams) {
    const std::string base     = "curl 127.0.0.1:" + std::to_string(sparams.port);
    // The request path is a prefix of the route: the defaults give "/inference", and
    // --request-path /v1 gives "/v1/inference".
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
    // /load sits under the request path only, without the inference path.
    page += "\n    <h2>" + sparams.request_path + "/load</h2>\n";
    page += "    <pre>\n" + base + sparams.request_path + "/load \\\n" +
            "-H \"Content-Type: multipart/form-data\" \\\n"
            "-F model=\"&lt;path-to-model-file&gt;\"\n"
            "    </pre>\n";
    page += "\n    <div>\n        <h2>Try it out</h2>\n";
    // The script in k_result posts to form.action, so the page sends to the same route the first
    // curl example shows.
    page += "    <form action=\"" + endpoint + "\" method=\"POST\" enctype=\"multipart/form-data\">\n";
    page += k_form_fields;
    // The script stops the normal submit and posts the form with fetch, counting seconds while it
    // waits; a failure is shown as the status and the JSON error message, or the raw body. For
    // json and verbose_json the text is parsed out, and verbose_json segments fill the table and
    // give SRT and VTT downloads built in the browser, where 3723.4567 s becomes 01:02:03,457.
    // Everything is written through textContent.
    page += k_result;
    return page;
}
