// Byte-level text helpers for the stub's option parsing: character classes,
// white space, arguments with double quotes, comma lists and numbers.
#pragma once
#include "zarvo/efi.h"

extern "C" {

// One set of class bits per byte value (ISO 8859-1 above 0x7f).
#define CHAR_CLASS_UPPER 0x01
#define CHAR_CLASS_LOWER 0x02
#define CHAR_CLASS_DIGIT 0x04
#define CHAR_CLASS_CONTROL 0x08
#define CHAR_CLASS_PUNCT 0x10
#define CHAR_CLASS_SPACE 0x20
#define CHAR_CLASS_HEX_LETTER 0x40
#define CHAR_CLASS_HARD_SPACE 0x80
extern const UINT8 char_class_table[256];

char *skip_whitespace(const char *text);
// Cuts the argument at text in place; value is null when it has none.
char *split_next_argument(char *text, char **name, char **value);
int option_list_contains(const char *list, const char *word);
uint64_t parse_unsigned(const char *text, char **end, unsigned base);
INT32 parse_signed(const char *text, char **end, unsigned base);
// 0: nothing read; 1: a number; 2: a number and a ','; 3: a number before '-'.
int parse_int_item(char **text, INT32 *value);
// ints[0] receives the count, ints[1] to ints[n - 1] the values.
char *parse_int_list(const char *text, INT32 n, INT32 *ints);
uint64_t parse_size_with_suffix(const char *text, char **end);

} // extern "C"
