# The firmware path's test kernel (tests/kernel/'s entry and filler with a
# kernel_main that also reads what the EFI stub hands over) and the boot
# image around it: build/zarvo-efi-test.img.
EFI_TDIR := $(BUILD)/efi
EFI_TEST_IMAGE := $(BUILD)/zarvo-efi-test.img
EFI_BIG_TEST_IMAGE := $(BUILD)/zarvo-efi-big.img
# Compiled with the flags of tests/kernel/kernel.mk (KERNEL_FLAGS).

$(EFI_TDIR)/efi_kernel.o: tests/efi/efi_kernel.cpp tests/kernel/report.h | $(SETUP_STAMP)
	@mkdir -p $(EFI_TDIR)
	$(CXX_T) $(KERNEL_FLAGS) -std=c++20 -c $< -o $@

$(EFI_TDIR)/efi-kernel.elf: $(BUILD)/kernel/entry.o $(EFI_TDIR)/efi_kernel.o $(BUILD)/kernel/filler.o tests/kernel/kernel.ld
	$(CROSS)ld -T tests/kernel/kernel.ld --no-warn-rwx-segments -o $@ $(filter %.o,$^)

# Each kernel's raw image, its checksum stored in its last word.
$(EFI_TDIR)/%.bin: $(EFI_TDIR)/%.elf tests/kernel/sum.py
	$(CROSS)objcopy -O binary -j .text $< $@
	tests/kernel/sum.py $@

$(EFI_TEST_IMAGE): $(EFI_TDIR)/efi-kernel.bin $(IMAGE_LIB) tools/mkimage image/zarvo.lds
	./tools/mkimage --bss-size 0x2000 $< $@

TEST_DEPS += $(EFI_TEST_IMAGE)

# A kernel larger than the firmware path's 32 MiB reserve: the same kernel
# with 40 MiB more of zeros in its image (they compress to almost nothing)
# and 8 MiB more of zero-initialised data, recorded as such in the image.
$(EFI_TDIR)/big.o: | $(SETUP_STAMP)
	@mkdir -p $(EFI_TDIR)
	printf '\t.section .filler, "a"\n\t.skip 0x2800000\n\t.bss\n\t.skip 0x800000\n' | $(CC_T) $(KERNEL_FLAGS) -x assembler -c - -o $@

$(EFI_TDIR)/efi-big-kernel.elf: $(BUILD)/kernel/entry.o $(EFI_TDIR)/efi_kernel.o $(BUILD)/kernel/filler.o $(EFI_TDIR)/big.o tests/kernel/kernel.ld
	$(CROSS)ld -T tests/kernel/kernel.ld --no-warn-rwx-segments -o $@ $(filter %.o,$^)

# Its zero-initialised data: from the end of the image to the end of .bss.
$(EFI_BIG_TEST_IMAGE): $(EFI_TDIR)/efi-big-kernel.bin $(IMAGE_LIB) tools/mkimage image/zarvo.lds
	./tools/mkimage --bss-size $$(( 0x$$($(CROSS)nm $(EFI_TDIR)/efi-big-kernel.elf | sed -n 's/ . __bss_end$$//p') - $$(stat -c %s $<) )) $< $@

TEST_DEPS += $(EFI_BIG_TEST_IMAGE)
