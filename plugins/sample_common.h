/* Small helpers shared by the sample plug-ins: bounded copies into the server's buffers and the
 * directory of the configuration file, where the samples keep their files. */
#ifndef SAMPLE_COMMON_H
#define SAMPLE_COMMON_H

#include <stdio.h>
#include <string.h>

/* Copies `text` into (buf, size), cut to fit. */
static inline void SampleCopy(char* buf, int size, const char* text) {
  if (!buf || size <= 0) return;
  snprintf(buf, (size_t)size, "%s", text);
}

/* The directory of `path` with its final "/" into (buf, size); "./" when it has none. */
static inline void SampleDirOf(const char* path, char* buf, size_t size) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(buf, size, "./");
    return;
  }
  snprintf(buf, size, "%.*s", (int)(slash - path + 1), path);
}

#endif
