/*
 * transcribe.c: a C program built outside the tree against the installed library.
 * Reads a 16-bit PCM mono WAV at 16 kHz, transcribes it with the library's greedy defaults
 * and prints one line per segment: start and end in centiseconds, then the text.
 *   transcribe MODEL WAV THREADS
 */
#include <sorvan.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned read_le(const unsigned char *p, int n) {
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/* Samples of the WAV's data chunk as floats in [-1, 1); NULL with a message on stderr. */
static float *read_wav(const char *path, int *n_samples) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", path);
        return NULL;
    }
    unsigned char head[12], chunk[8];
    float *samples = NULL;
    int format_ok  = 0;
    if (fread(head, 1, 12, f) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "WAVE", 4) != 0) goto done;
    while (fread(chunk, 1, 8, f) == 8) {
        const unsigned size = read_le(chunk + 4, 4);
        if (memcmp(chunk, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || fread(fmt, 1, 16, f) != 16) goto done;
            format_ok = read_le(fmt, 2) == 1 && read_le(fmt + 2, 2) == 1 && read_le(fmt + 4, 4) == SORVAN_SAMPLE_RATE &&
                        read_le(fmt + 14, 2) == 16;
            fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR);
        } else if (memcmp(chunk, "data", 4) == 0 && format_ok) {
            *n_samples = (int)(size / 2);
            samples    = malloc(sizeof(float) * (size_t)*n_samples + 1);
            for (int i = 0; samples && i < *n_samples; ++i) {
                unsigned char s[2];
                if (fread(s, 1, 2, f) != 2) {
                    free(samples);
                    samples = NULL;
                    break;
                }
                samples[i] = (float)(int16_t)read_le(s, 2) / 32768.0f;
            }
            goto done;
        } else {
            fseek(f, (long)(size + (size & 1)), SEEK_CUR);
        }
    }
done:
    fclose(f);
    if (!samples) fprintf(stderr, "%s is not a 16-bit mono WAV at %d Hz\n", path, SORVAN_SAMPLE_RATE);
    return samples;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODEL WAV THREADS\n", argv[0]);
        return 2;
    }
    int n_samples  = 0;
    float *samples = read_wav(argv[2], &n_samples);
    if (!samples) return 1;

    sorvan_context_params cparams = sorvan_context_default_params();
    cparams.use_gpu               = false;
    sorvan_context *ctx           = sorvan_init_from_file_with_params(argv[1], cparams);
    if (!ctx) {
        free(samples);
        return 1;
    }
    sorvan_full_params params = sorvan_full_default_params(SORVAN_SAMPLING_GREEDY);
    params.n_threads          = atoi(argv[3]);
    params.print_progress     = false;
    const int rc              = sorvan_full(ctx, params, samples, n_samples);
    for (int i = 0; rc == 0 && i < sorvan_full_n_segments(ctx); ++i) {
        printf("%lld %lld %s\n", (long long)sorvan_full_get_segment_t0(ctx, i),
               (long long)sorvan_full_get_segment_t1(ctx, i), sorvan_full_get_segment_text(ctx, i));
    }
    sorvan_free(ctx);
    free(samples);
    return rc == 0 ? 0 : 1;
}
