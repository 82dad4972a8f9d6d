# Bare-metal test programs, never part of the image: the test loader for
# user, system and abort mode entry (tests/emu cases "loader@ADDR"), and the
# hypervisor shim's call test (decompressor/hyp.S linked in alone).
LOADER_DIR := $(BUILD)/loader
TEST_LOADER := $(LOADER_DIR)/test-loader.bin
HYP_SHIM_TEST := $(LOADER_DIR)/hyp-shim-test.elf

$(LOADER_DIR)/test-loader.elf: tests/loader/loader.S | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CC_T) -marm -march=armv7-a -nostdlib -Wl,-Ttext=0 -Wl,--no-warn-rwx-segments $< -o $@

$(TEST_LOADER): $(LOADER_DIR)/test-loader.elf
	$(CROSS)objcopy -O binary $< $@

$(HYP_SHIM_TEST): tests/loader/hyp_shim_test.S decompressor/hyp.S include/zarvo/boot_entry.h include/zarvo/boot_layout.h | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CC_T) -marm -march=armv7-a -Iinclude -nostdlib -Wl,-Ttext=0x40100000 \
	    -Wl,--no-warn-rwx-segments tests/loader/hyp_shim_test.S decompressor/hyp.S -o $@

TEST_DEPS += $(TEST_LOADER) $(HYP_SHIM_TEST)
