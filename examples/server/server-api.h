// server-api.h: the de-facto standard transcription API that hosted speech services and their
// client libraries speak, served beside the original routes by the same engine.
//
// POST <request path>/v1/audio/transcriptions and /v1/audio/translations take a multipart form
// ("file", "model" accepted and ignored, "language", "prompt", "response_format" = json | text |
// srt | vtt | verbose_json, "temperature", "timestamp_granularities[]" = segment | word,
// "stream"; the original form fields apply too). GET <request path>/v1/models lists the loaded
// model. Failures carry {"error": {"message", "type", "param", "code"}} and their status.
// With stream=true the answer is a stream of server-sent events, one
// {"type": "transcript.text.delta", "delta": <segment text>} per segment as it is decoded,
// then {"type": "transcript.text.done", "text": <whole text>}.
#pragma once

#include "server-routes.h"

#include <httplib.h>

#define SERVER_API_TRANSCRIPTIONS "/v1/audio/transcriptions"
#define SERVER_API_TRANSLATIONS "/v1/audio/translations"
#define SERVER_API_MODELS "/v1/models"

// Registers the API's routes (and their CORS preflights) under the request path.
void server_api_install(httplib::Server &svr, server_context &sc);
