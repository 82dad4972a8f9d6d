// Byte-level text helpers behind the stub's option parsing. None allocates
// or prints; only split_next_argument writes, into the text it is given.
#include "parsers.h"
#include "zarvo/string.h"

// Control, punctuation, letters, digits and white space of ISO 8859-1.
const UINT8 char_class_table[256] = {
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,  // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,  // 0x10
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x20
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x30
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0x40
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0x50
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0x60
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,  // 0x70
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0x90
    0xa0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xb0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,  // 0xc0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,  // 0xd0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xe0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,  // 0xf0
};

static bool is_space(char ch)
{
    // The cast keeps bytes from 0x80 up from indexing before the table where char is signed.
    return char_class_table[static_cast<UINT8>(ch)] & CHAR_CLASS_SPACE;
}

static bool is_hex_digit(char ch)
{
    return char_class_table[static_cast<UINT8>(ch)] & (CHAR_CLASS_DIGIT | CHAR_CLASS_HEX_LETTER);
}

// The value of a byte for which is_hex_digit holds.
static unsigned digit_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    // Setting bit 0x20 folds upper case onto lower: 'F' (0x46) becomes 'f' (0x66), giving 15.
    return (ch | 0x20) - 'a' + 10;
}

char *skip_whitespace(const char *text)
{
    // The terminating zero is not classed as white space, so the scan cannot run past the end of
    // the string.
    while (is_space(*text))
        text++;
    return const_cast<char *>(text);
}

// Works in place: name and value point into text, and the result is the start of the next argument
// or the terminating zero. For a="b c" d the name is a, the value is b c without its quotes, and
// the result points at d. Without a "=" the value is null.
char *split_next_argument(char *text, char **name, char **value)
{
    bool in_quotes = false;
    bool opened_by_quote = false;
    if (*text == '"') {
        text++;
        in_quotes = true;
        opened_by_quote = true;
    }

    char *split = nullptr;
    UINT32 i = 0;
    for (; text[i] != 0; i++) {
        if (is_space(text[i]) && !in_quotes)
            break;
        // "=" as the first byte belongs to the name; a later one still splits.
        if (split == nullptr && text[i] == '=' && i > 0)
            split = &text[i];
        if (text[i] == '"')
            in_quotes = !in_quotes;
    }

    *name = text;
    *value = nullptr;
    if (split != nullptr) {
        *split = 0;
        *value = split + 1;
        if (**value == '"') {
            (*value)++;
            // text[i - 1] is the last byte of the argument; a quote elsewhere in the value stays
            // in it.
            if (text[i - 1] == '"')
                text[i - 1] = 0;
        }
    }
    // Covers an argument quoted as a whole, such as "a=b c". With nothing after the opening quote
    // i is 0, and i - 1 would wrap.
    if (opened_by_quote && i != 0 && text[i - 1] == '"')
        text[i - 1] = 0;

    char *next = &text[i];
    // The terminating zero is not stepped over, so the returned pointer stays inside the string.
    if (*next != 0)
        *next++ = 0;
    return skip_whitespace(next);
}

int option_list_contains(const char *list, const char *word)
{
    UINT32 length = ZARVO_LIBC(strlen)(word);
    while (*list != 0) {
        // Equal first bytes are not enough: looking for ab in abc,ab, the first item fails because
        // a c follows, and the second matches at the end of the list.
        if (ZARVO_LIBC(strncmp)(list, word, length) == 0 &&
            (list[length] == ',' || list[length] == 0))
            return 1;
        const char *comma = ZARVO_LIBC(strchr)(list, ',');
        if (comma == nullptr)
            return 0;
        list = comma + 1;
    }
    return 0;
}

// Reads digits up to the first byte that is not one in the base. Without a digit the value is 0; a
// value past 64 bits wraps, which read_u32 has to allow for.
uint64_t parse_unsigned(const char *text, char **end, unsigned base)
{
    if (base == 0) {
        if (text[0] != '0') {
            // Base 0 takes the base from the text: 31 is decimal, 0x1f hexadecimal and 037 octal,
            // all giving 31. An 0x with no hex digit after it reads as octal 0 and stops at the x.
            base = 10;
        } else if ((text[1] == 'x' || text[1] == 'X') && is_hex_digit(text[2])) {
            base = 16;
            text += 2;
        } else {
            base = 8;
        }
    } else if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }

    uint64_t value = 0;
    // is_hex_digit has to come first, since digit_value is meaningful only for such bytes.
    for (; is_hex_digit(*text) && digit_value(*text) < base; text++)
        value = value * base + digit_value(*text);
    if (end != nullptr)
        *end = const_cast<char *>(text);
    return value;
}

INT32 parse_signed(const char *text, char **end, unsigned base)
{
    // Negating as unsigned avoids signed overflow for -2147483648.
    if (*text == '-')
        return static_cast<INT32>(0u - static_cast<UINT32>(parse_unsigned(text + 1, end, base)));
    return static_cast<INT32>(static_cast<UINT32>(parse_unsigned(text, end, base)));
}

// Returns 0 when no number was read, 1 when the number ends the list, 2 when a comma followed and
// was skipped, and 3 when *text is left on a "-" that may open a range.
int parse_int_item(char **text, INT32 *value)
{
    if (text == nullptr || *text == nullptr || **text == 0)
        return 0;
    const char *start = *text;
    bool negative = *start == '-';
    if (negative)
        start++;
    UINT32 number = static_cast<UINT32>(parse_unsigned(start, text, 0));
    if (value != nullptr)
        *value = static_cast<INT32>(negative ? 0u - number : number);
    if (*text == start)
        return 0;
    if (**text == ',') {
        (*text)++;
        return 2;
    }
    if (**text == '-')
        return 3;
    return 1;
}

// n counts the slots of ints including slot 0, which receives the count; values start at slot 1.
// With n 0 the values are only counted, and slot 0 doubles as scratch space.
char *parse_int_list(const char *text, INT32 n, INT32 *ints)
{
    char *s = const_cast<char *>(text);
    // Slot index and spans are 64-bit: a range such as 0-2147483647 after
    // other values would carry a 32-bit index past its top into negative
    // slots.
    int64_t i = 1;
    while (n == 0 || i < n) {
        INT32 *target = n != 0 ? &ints[i] : &ints[0];
        int r = parse_int_item(&s, target);
        if (r == 0)
            break;
        if (r == 3) {
            // A range a-b: the upper bound is read again as the next item.
            s++;
            // For 1,3-5 with n 8, slot 1 gets 1, the range puts 3 and 4 in slots 2 and 3, and the
            // next pass reads 5 into slot 4, so the count is 4.
            INT32 upper = parse_signed(s, nullptr, 0);
            INT32 lower = *target;
            int64_t room = n != 0 ? n - i : 0;
            int64_t stored = 0;
            for (INT32 v = lower; v < upper && stored < room; v++, stored++)
                ints[i + stored] = v;
            int64_t span = static_cast<int64_t>(upper) - lower;
            // A descending range ends the list, and its lower bound is not counted.
            if (span < 0)
                break;
            i += span;
            continue;
        }
        i++;
        if (r == 1)
            break;
    }
    // The count of a list too long for 32 bits stays at the largest one.
    int64_t count = i - 1;
    ints[0] = count > 0x7fffffff ? 0x7fffffff : static_cast<INT32>(count);
    return s;
}

uint64_t parse_size_with_suffix(const char *text, char **end)
{
    char *after;
    uint64_t value = parse_unsigned(text, &after, 0);
    unsigned shift = 0;
    // The fold accepts either case. An e directly after hex digits never gets here: 0x1e is
    // already read as 30.
    switch (*after | 0x20) {
    case 'k':
        shift = 10;
        break;
    case 'm':
        shift = 20;
        break;
    case 'g':
        shift = 30;
        break;
    case 't':
        shift = 40;
        break;
    case 'p':
        shift = 50;
        break;
    case 'e':
        shift = 60;
        break;
    }
    if (shift != 0) {
        // 64M becomes 64 << 20, or 67108864; bits shifted past the 64th are lost.
        value <<= shift;
        after++;
    }
    if (end != nullptr)
        *end = after;
    return value;
}
