// Forced into every translation unit of the image (-include): all of the
// image's own symbols are hidden, so the compiler reaches them relative to
// the program counter instead of through the global offset table.
#pragma once
#pragma GCC visibility push(hidden)
