// Levelled messages: filter by level, prefix, format into a fixed buffer and
// write through the batching UTF-8 to UTF-16 console writer.
#include "console.h"
#include "firmware.h"
#include "format.h"

INT32 log_threshold = LOG_THRESHOLD_DEFAULT;

// log_message's buffer: 255 message bytes and the NUL.
static const UINT32 message_buffer_size = 256;

// The console writer's batch: at most 127 units and the terminator. A batch
// is written once it holds more than batch_flush_units.
static const int batch_buffer_units = 130;
static const int batch_flush_units = 125;

static int leading_ones(UINT8 byte)
{
    int n = 0;
    while (n < 8 && (byte & (0x80 >> n)))
        n++;
    return n;
}

// Decodes one well-formed UTF-8 sequence of n bytes (n from 2 to 4) at text;
// returns false for a broken, overlong, surrogate or out-of-range one.
static bool decode_sequence(const UINT8 *text, int n, UINT32 *value)
{
    UINT32 v = text[0] & (0x7f >> n);
    for (int i = 1; i < n; i++) {
        if ((text[i] & 0xc0) != 0x80)
            return false;
        v = (v << 6) | (text[i] & 0x3f);
    }
    if (v >= 0x110000 || (v >= 0xd800 && v <= 0xdfff))
        return false;
    int needed = 1 + (v >= 0x80) + (v >= 0x800) + (v >= 0x10000);
    if (needed != n)
        return false;
    *value = v;
    return true;
}

void console_write_utf8(const char *text)
{
    CHAR16 batch[batch_buffer_units];
    int held = 0;
    const UINT8 *p = reinterpret_cast<const UINT8 *>(text);
    while (*p) {
        if (*p == '\n')
            batch[held++] = '\r';
        int n = leading_ones(*p);
        UINT32 value;
        if (n >= 2 && n <= 4 && decode_sequence(p, n, &value)) {
            if (value < 0x10000) {
                batch[held++] = static_cast<CHAR16>(value);
            } else {
                batch[held++] = static_cast<CHAR16>(0xd800 + ((value - 0x10000) >> 10));
                batch[held++] = static_cast<CHAR16>(0xdc00 + (value & 0x3ff));
            }
            p += n;
        } else {
            // Every byte of a broken sequence comes out as its own unit.
            batch[held++] = *p++;
        }
        if (held > batch_flush_units || *p == 0) {
            batch[held] = 0;
            console_write_utf16(batch);
            held = 0;
        }
    }
}

int log_message(const char *fmt, ...)
{
    int level = -1;
    if (fmt[0] == LOG_SOH[0] && fmt[1] >= '0' && fmt[1] <= '7')
        level = fmt[1] - '0';
    if (level >= log_threshold)
        return 0;
    if (level != -1)
        console_write_utf8("EFI stub: ");
    const char *text = fmt;
    if (text[0] == LOG_SOH[0] && ((text[1] >= '0' && text[1] <= '7') || text[1] == 'c'))
        text += 2;

    char buffer[message_buffer_size];
    va_list args;
    va_start(args, fmt);
    int n = vformat(buffer, message_buffer_size, text, args);
    va_end(args);
    console_write_utf8(buffer);
    if (n > static_cast<int>(message_buffer_size) - 1) {
        console_write_utf8("[Message truncated]\n");
        return -1;
    }
    return n;
}
