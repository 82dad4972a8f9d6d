// The character sink of the boot decompressor. It writes nothing: there is no
// console on the boot-loader path, and the firmware's is gone after the
// hand-over.
#include "zarvo/unpack.h"

extern "C" void sink_char(char c)
{
    (void)c;
}
