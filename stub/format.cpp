// The bounded formatter behind every message of the stub and behind the
// UTF-16 to UTF-8 conversion of the load options ("%.*ls"). It never divides
// 64-bit numbers (decimal digits come from 16-bit parts in base 10000) and
// stores nothing outside the buffer it is given.
#include "format.h"

namespace {

// Where the output goes; bytes past the end are counted, not stored.
struct output {
    char *buffer;
    UINT32 size;
    UINT32 count;
};

enum : unsigned {
    flag_left = 1,
    flag_plus = 2,
    flag_space = 4,
    flag_alternate = 8,
    flag_zero = 16,
};

// Widths and precisions written as digits stop growing here instead of
// wrapping into negative values.
const INT32 number_limit = 0x7fffffff;

// The longest digit string: octal of a 64-bit value.
const int digit_buffer_size = 22;

const char upper_hex_digits[] = "0123456789ABCDEF";

void put(output *out, char ch)
{
    if (out->count < out->size)
        out->buffer[out->count] = ch;
    out->count++;
}

void put_repeated(output *out, char ch, INT32 n)
{
    for (; n > 0; n--)
        put(out, ch);
}

// A multi-byte character goes in whole or not at all: it is stored only when
// its last byte still leaves buffer[size - 1] for the NUL; otherwise its lead
// position, if inside the buffer, becomes a NUL.
void put_sequence(output *out, const char *bytes, UINT32 n)
{
    if (n == 1) {
        put(out, bytes[0]);
        return;
    }
    if (out->size > n && out->count < out->size - n) {
        for (UINT32 i = 0; i < n; i++)
            out->buffer[out->count + i] = bytes[i];
    } else if (out->count < out->size) {
        out->buffer[out->count] = 0;
    }
    out->count += n;
}

UINT32 divide_by_10(UINT32 x)
{
    return static_cast<UINT32>((static_cast<uint64_t>(x) * 0xcccccccdu) >> 35);
}

UINT32 divide_by_10000(UINT32 x)
{
    return static_cast<UINT32>((static_cast<uint64_t>(x) * 0xd1b71759u) >> 45);
}

// Decimal digits, or '*' for the next int argument; 0 when neither is there.
INT32 read_width_or_star(const char **fmt, va_list *args)
{
    if (**fmt == '*') {
        (*fmt)++;
        return va_arg(*args, int);
    }
    INT32 value = 0;
    while (**fmt >= '0' && **fmt <= '9') {
        INT32 digit = **fmt - '0';
        value = value > (number_limit - digit) / 10 ? number_limit : value * 10 + digit;
        (*fmt)++;
    }
    return value;
}

// The four decimal digits of n (below 10000), leading zeros included, just
// before end.
void emit_four_digits(char *end, UINT32 n)
{
    for (int i = 0; i < 4; i++) {
        UINT32 q = divide_by_10(n);
        *--end = static_cast<char>('0' + (n - q * 10));
        n = q;
    }
}

// The four low decimal digits of x before end; returns x / 10000.
UINT32 emit_four_digits_divmod(char *end, UINT32 x)
{
    UINT32 q = divide_by_10000(x);
    emit_four_digits(end, x - q * 10000);
    return q;
}

// The decimal digits of v, ending at end; returns how many (none for 0).
// The weights are the base-10000 digits of 2^16, 2^32 and 2^48, so every sum
// stays below 2^31.
int decimal_digits(char *end, uint64_t v)
{
    UINT32 a0 = static_cast<UINT32>(v) & 0xffff;
    UINT32 a1 = static_cast<UINT32>(v >> 16) & 0xffff;
    UINT32 a2 = static_cast<UINT32>(v >> 32) & 0xffff;
    UINT32 a3 = static_cast<UINT32>(v >> 48);
    char *p = end;
    UINT32 carry = emit_four_digits_divmod(p, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    p -= 4;
    carry = emit_four_digits_divmod(p, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
    p -= 4;
    carry = emit_four_digits_divmod(p, carry + 42 * a2 + 4749 * a3);
    p -= 4;
    carry = emit_four_digits_divmod(p, carry + 281 * a3);
    p -= 4;
    emit_four_digits(p, carry);
    int n = 20;
    while (n > 0 && end[-n] == '0')
        n--;
    return n;
}

// Octal (shift 3) or hexadecimal (shift 4) digits of v, ending at end.
int shifted_digits(char *end, uint64_t v, unsigned shift, bool lower_case)
{
    int n = 0;
    const unsigned mask = (1u << shift) - 1;
    for (; v != 0; v >>= shift, n++) {
        char digit = upper_hex_digits[v & mask];
        *--end = lower_case ? static_cast<char>(digit | 0x20) : digit;
    }
    return n;
}

void emit_integer(output *out, char conversion, unsigned flags, INT32 width, INT32 precision,
                  uint64_t magnitude, bool negative)
{
    char digits[digit_buffer_size];
    char *end = digits + digit_buffer_size;
    int n;
    switch (conversion) {
    case 'o':
        n = shifted_digits(end, magnitude, 3, false);
        break;
    case 'x':
    case 'p':
        n = shifted_digits(end, magnitude, 4, true);
        break;
    case 'X':
        n = shifted_digits(end, magnitude, 4, false);
        break;
    default:
        n = decimal_digits(end, magnitude);
        break;
    }

    char sign = 0;
    if (conversion == 'd' || conversion == 'i') {
        if (negative)
            sign = '-';
        else if (flags & flag_plus)
            sign = '+';
        else if (flags & flag_space)
            sign = ' ';
    }
    INT32 length = precision >= 0 ? precision : (conversion == 'p' ? 8 : 1);
    if (length < n)
        length = n;
    if (conversion == 'o' && (flags & flag_alternate) && length == n)
        length++;
    bool prefix = (flags & flag_alternate) && length > 0 &&
                  (conversion == 'x' || conversion == 'X' || conversion == 'p');
    INT32 rest = width - (sign ? 1 : 0) - (prefix ? 2 : 0);
    if ((flags & flag_zero) && length < rest)
        length = rest;
    INT32 padding = rest - length;

    if (!(flags & flag_left))
        put_repeated(out, ' ', padding);
    if (sign)
        put(out, sign);
    if (prefix) {
        put(out, '0');
        put(out, conversion == 'X' ? 'X' : 'x');
    }
    put_repeated(out, '0', length - n);
    for (int i = n; i > 0; i--)
        put(out, end[-i]);
    if (flags & flag_left)
        put_repeated(out, ' ', padding);
}

void emit_text(output *out, unsigned flags, INT32 width, const char *text, INT32 length)
{
    if (!(flags & flag_left))
        put_repeated(out, ' ', width - length);
    for (INT32 i = 0; i < length; i++)
        put(out, text[i]);
    if (flags & flag_left)
        put_repeated(out, ' ', width - length);
}

bool is_high_surrogate(CHAR16 unit)
{
    return (unit & 0xfc00) == 0xd800;
}

bool is_low_surrogate(CHAR16 unit)
{
    return (unit & 0xfc00) == 0xdc00;
}

// A UTF-16 text as UTF-8; the precision (negative: none) and the width count
// output bytes.
void emit_wide_text(output *out, unsigned flags, INT32 width, INT32 precision,
                    const CHAR16 *text)
{
    // Length pass: how many units fit and how many bytes they make.
    UINT32 units = 0;
    INT32 bytes = 0;
    for (;;) {
        // The precision is tested before the next unit is read: the load
        // options handed in with it need not be NUL-terminated.
        if (precision >= 0 && bytes >= precision)
            break;
        CHAR16 unit = text[units];
        if (unit == 0)
            break;
        INT32 room = precision >= 0 ? precision - bytes : number_limit;
        INT32 need = 3;
        UINT32 taken = 1;
        if (unit < 0x80) {
            need = 1;
        } else if (unit < 0x800) {
            need = 2;
        } else if (is_high_surrogate(unit)) {
            // Its U+FFFD would end right at the precision: leave it out.
            if (room == 3)
                break;
            if (is_low_surrogate(text[units + 1])) {
                need = 4;
                taken = 2;
            }
        }
        if (need > room)
            break;
        bytes += need;
        units += taken;
    }

    if (!(flags & flag_left))
        put_repeated(out, ' ', width - bytes);
    for (UINT32 i = 0; i < units; i++) {
        UINT32 value = text[i];
        if (is_high_surrogate(text[i]) && i + 1 < units && is_low_surrogate(text[i + 1])) {
            value = 0x10000 + ((value - 0xd800) << 10) + (text[i + 1] - 0xdc00u);
            i++;
        } else if (is_high_surrogate(text[i]) || is_low_surrogate(text[i])) {
            value = 0xfffd;
        }
        char sequence[4];
        UINT32 n;
        if (value < 0x80) {
            sequence[0] = static_cast<char>(value);
            n = 1;
        } else if (value < 0x800) {
            sequence[0] = static_cast<char>(0xc0 | (value >> 6));
            sequence[1] = static_cast<char>(0x80 | (value & 0x3f));
            n = 2;
        } else if (value < 0x10000) {
            sequence[0] = static_cast<char>(0xe0 | (value >> 12));
            sequence[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3f));
            sequence[2] = static_cast<char>(0x80 | (value & 0x3f));
            n = 3;
        } else {
            sequence[0] = static_cast<char>(0xf0 | (value >> 18));
            sequence[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3f));
            sequence[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3f));
            sequence[3] = static_cast<char>(0x80 | (value & 0x3f));
            n = 4;
        }
        put_sequence(out, sequence, n);
    }
    if (flags & flag_left)
        put_repeated(out, ' ', width - bytes);
}

// A narrow string, or the null-pointer text, up to the precision.
void emit_string(output *out, unsigned flags, INT32 width, INT32 precision, const char *text)
{
    INT32 length = 0;
    while ((precision < 0 || length < precision) && text[length] != 0)
        length++;
    emit_text(out, flags, width, text, length);
}

const char *null_text(INT32 precision)
{
    return precision < 0 || precision >= 6 ? "(null)" : "";
}

// One directive after its '%'. Returns false when the directive is not
// supported (or the format ends inside it): the whole output ends there.
bool emit_directive(output *out, const char **fmt, va_list *args)
{
    unsigned flags = 0;
    for (;; (*fmt)++) {
        char ch = **fmt;
        if (ch == '-')
            flags |= flag_left;
        else if (ch == '+')
            flags |= flag_plus;
        else if (ch == ' ')
            flags |= flag_space;
        else if (ch == '#')
            flags |= flag_alternate;
        else if (ch == '0')
            flags |= flag_zero;
        else
            break;
    }

    INT32 width = read_width_or_star(fmt, args);
    if (width < 0) {
        flags |= flag_left;
        width = width == -number_limit - 1 ? number_limit : -width;
    }
    INT32 precision = -1;
    if (**fmt == '.') {
        (*fmt)++;
        precision = read_width_or_star(fmt, args);
        if (precision < 0)
            precision = -1;
    }
    if ((flags & flag_left) || precision >= 0)
        flags &= ~flag_zero;

    // 1 "hh", 2 "h", 3 "l", 4 "ll".
    int length = 0;
    if (**fmt == 'h') {
        (*fmt)++;
        length = 2;
        if (**fmt == 'h') {
            (*fmt)++;
            length = 1;
        }
    } else if (**fmt == 'l') {
        (*fmt)++;
        length = 3;
        if (**fmt == 'l') {
            (*fmt)++;
            length = 4;
        }
    }

    char conversion = **fmt;
    if (conversion == 0)
        return false;
    (*fmt)++;

    switch (conversion) {
    case 'c':
        if (length == 3) {
            const CHAR16 text[2] = {static_cast<CHAR16>(va_arg(*args, int)), 0};
            emit_wide_text(out, flags, width, -1, text);
        } else {
            const char ch = static_cast<char>(va_arg(*args, int));
            emit_text(out, flags, width, &ch, 1);
        }
        return true;
    case 's':
        if (length == 3) {
            const CHAR16 *text = va_arg(*args, const CHAR16 *);
            if (text)
                emit_wide_text(out, flags, width, precision, text);
            else
                emit_string(out, flags, width, precision, null_text(precision));
        } else {
            const char *text = va_arg(*args, const char *);
            emit_string(out, flags, width, precision, text ? text : null_text(precision));
        }
        return true;
    case 'd':
    case 'i': {
        int64_t value;
        if (length == 4) {
            value = va_arg(*args, long long);
        } else {
            INT32 word = va_arg(*args, int);
            value = length == 1 ? static_cast<int8_t>(word)
                  : length == 2 ? static_cast<int16_t>(word)
                                : word;
        }
        bool negative = value < 0;
        uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : value;
        emit_integer(out, conversion, flags, width, precision, magnitude, negative);
        return true;
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
        uint64_t value;
        if (length == 4) {
            value = va_arg(*args, unsigned long long);
        } else {
            UINT32 word = va_arg(*args, unsigned int);
            value = length == 1 ? static_cast<uint8_t>(word)
                  : length == 2 ? static_cast<uint16_t>(word)
                                : word;
        }
        emit_integer(out, conversion, flags, width, precision, value, false);
        return true;
    }
    case 'p':
        emit_integer(out, 'p', flags, width, precision, va_arg(*args, unsigned int), false);
        return true;
    default:
        return false;
    }
}

} // namespace

int vformat(char *buffer, UINT32 size, const char *fmt, va_list args)
{
    output out = {buffer, size, 0};
    va_list ap;
    va_copy(ap, args);
    for (;;) {
        char ch = *fmt++;
        if (ch == 0)
            break;
        if (ch != '%') {
            put(&out, ch);
        } else if (*fmt == '%') {
            put(&out, '%');
            fmt++;
        } else if (!emit_directive(&out, &fmt, &ap)) {
            break;
        }
    }
    va_end(ap);
    if (size > 0)
        buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return static_cast<int>(out.count);
}

int format(char *buffer, UINT32 size, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int n = vformat(buffer, size, fmt, args);
    va_end(args);
    return n;
}
