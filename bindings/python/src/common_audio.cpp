// common_audio.cpp: the module decodes audio files with the command-line program's own decoder,
// so a file gives the same samples, and the same transcript, in both.
#include "common-audio.cpp"
