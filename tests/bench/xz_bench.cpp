// Benchmark of the XZ decoder against liblzma's single-call decoder: both
// decode the same stream into a buffer of the exact size, the results are
// compared with the original, and the decode times are printed.
//
// usage: xz_bench STREAM ORIGINAL [zarvo|liblzma|both] [REPEAT]
// With one decoder named it runs only that one (for callgrind).
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "xz.h"

// The decoder's allocator, as the unpacking driver provides it.
extern "C" void *heap_alloc(int32_t size)
{
    return size < 0 ? nullptr : malloc((size_t)size);
}
extern "C" void heap_free(void *block)
{
    free(block);
}

static unsigned char *read_file(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        perror(path);
        exit(2);
    }
    fseek(f, 0, SEEK_END);
    *size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char *buf = (unsigned char *)malloc(*size + 4);
    if (buf == nullptr || fread(buf, 1, *size, f) != *size) {
        fprintf(stderr, "%s: read failed\n", path);
        exit(2);
    }
    fclose(f);
    return buf;
}

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

__attribute__((noinline)) static bool run_zarvo(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size)
{
    xz_crc32_init();
    struct xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
    if (s == nullptr)
        return false;
    // As the unpacking driver does: the input runs on over the size word.
    struct xz_buf b = {in, 0, in_size + 4, out, 0, out_size};
    enum xz_ret r = xz_dec_run(s, &b);
    xz_dec_end(s);
    if (r != XZ_STREAM_END)
        fprintf(stderr, "zarvo decoder: result %d\n", (int)r);
    return r == XZ_STREAM_END && b.out_pos == out_size && b.in_pos == in_size;
}

__attribute__((noinline)) static bool run_liblzma(const unsigned char *in, size_t in_size, unsigned char *out, size_t out_size)
{
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &in_pos, in_size, out, &out_pos, out_size);
    if (r != LZMA_OK)
        fprintf(stderr, "liblzma: result %d\n", (int)r);
    return r == LZMA_OK && out_pos == out_size;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s STREAM ORIGINAL [zarvo|liblzma|both] [REPEAT]\n", argv[0]);
        return 2;
    }
    size_t in_size, orig_size;
    unsigned char *in = read_file(argv[1], &in_size);
    unsigned char *orig = read_file(argv[2], &orig_size);
    memset(in + in_size, 0, 4);
    const char *which = argc > 3 ? argv[3] : "both";
    int repeat = argc > 4 ? atoi(argv[4]) : 1;
    unsigned char *out = (unsigned char *)malloc(orig_size + 1);

    struct {
        const char *name;
        bool (*run)(const unsigned char *, size_t, unsigned char *, size_t);
    } decoders[] = {{"zarvo", run_zarvo}, {"liblzma", run_liblzma}};
    int failed = 0;
    for (auto &d : decoders) {
        if (strcmp(which, "both") != 0 && strcmp(which, d.name) != 0)
            continue;
        double best = 1e30;
        for (int i = 0; i < repeat; ++i) {
            memset(out, 0, orig_size);
            double t0 = now();
            bool ok = d.run(in, in_size, out, orig_size);
            double t = now() - t0;
            if (!ok || memcmp(out, orig, orig_size) != 0) {
                fprintf(stderr, "%s: wrong output\n", d.name);
                failed = 1;
                break;
            }
            if (t < best)
                best = t;
        }
        if (!failed)
            printf("%-8s %8.1f MB/s  (%zu -> %zu bytes, best of %d)\n", d.name, orig_size / best / 1e6, in_size,
                   orig_size, repeat);
    }
    return failed;
}
