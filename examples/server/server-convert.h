// server-convert.h: converting an upload to 16 kHz mono WAV with the external ffmpeg.
//
// ffmpeg is started directly with an argument vector (never through a
// shell), on file names the server makes itself inside the temporary
// directory; the upload's own file name never reaches a path or a command.
#pragma once

#include <string>
#include <vector>

// True when "ffmpeg -version" can be run and succeeds.
bool server_ffmpeg_available();

// A fresh temporary name: dir + "/sorvan-server-" + local time
// ("%Y%m%d-%H%M%S") + "-" + a random number up to 10^9 + ".wav".
std::string server_temp_name(const std::string &dir);

// Writes `bytes` to a new temporary file in `dir`, converts it with ffmpeg
// and decodes the result (stereo channel buffers with `stereo`). Returns
// the error answer's message ("FFmpeg conversion failed.", "Failed to
// remove the original file.", "Failed to rename the temporary file.",
// "failed to read WAV file"), or an empty text on success. Every temporary
// file is removed before it returns, whatever the outcome.
std::string server_convert_upload(const std::string &bytes, const std::string &dir, std::vector<float> &pcmf32,
                                  std::vector<std::vector<float>> &pcmf32s, bool stereo);
