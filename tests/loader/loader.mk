# The test loader for user, system and abort mode entry (tests/emu cases
# "loader@ADDR"): build/loader/test-loader.bin.
LOADER_DIR := $(BUILD)/loader
TEST_LOADER := $(LOADER_DIR)/test-loader.bin

$(LOADER_DIR)/test-loader.elf: tests/loader/loader.S | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CC_T) -marm -march=armv7-a -nostdlib -Wl,-Ttext=0 -Wl,--no-warn-rwx-segments $< -o $@

$(TEST_LOADER): $(LOADER_DIR)/test-loader.elf
	$(CROSS)objcopy -O binary $< $@

TEST_DEPS += $(TEST_LOADER)
