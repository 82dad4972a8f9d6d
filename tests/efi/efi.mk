# The firmware path's test kernel (tests/kernel/'s entry and filler with a
# kernel_main that also reads what the EFI stub hands over) and the boot
# image around it: build/zarvo-efi-test.img.
EFI_TDIR := $(BUILD)/efi
EFI_TEST_IMAGE := $(BUILD)/zarvo-efi-test.img
EFI_KERNEL_FLAGS := -marm -march=armv4 -mfloat-abi=soft -ffreestanding -nostdlib \
    -fpie -fvisibility=hidden -fno-tree-loop-distribute-patterns -fno-stack-protector \
    -fno-exceptions -fno-rtti -O2 -Wall -Wextra

$(EFI_TDIR)/entry.o: tests/kernel/entry.S | $(SETUP_STAMP)
	@mkdir -p $(EFI_TDIR)
	$(CC_T) $(EFI_KERNEL_FLAGS) -c $< -o $@

$(EFI_TDIR)/efi_kernel.o: tests/efi/efi_kernel.cpp | $(SETUP_STAMP)
	@mkdir -p $(EFI_TDIR)
	$(CXX_T) $(EFI_KERNEL_FLAGS) -std=c++20 -c $< -o $@

$(EFI_TDIR)/efi-kernel.elf: $(EFI_TDIR)/entry.o $(EFI_TDIR)/efi_kernel.o $(BUILD)/kernel/filler.o tests/kernel/kernel.ld
	$(CROSS)ld -T tests/kernel/kernel.ld --no-warn-rwx-segments -o $@ $(filter %.o,$^)

$(EFI_TDIR)/efi-kernel.bin: $(EFI_TDIR)/efi-kernel.elf tests/kernel/sum.py
	$(CROSS)objcopy -O binary -j .text $< $@
	tests/kernel/sum.py $@

$(EFI_TEST_IMAGE): $(EFI_TDIR)/efi-kernel.bin $(IMAGE_LIB) tools/mkimage image/zarvo.lds
	./tools/mkimage --bss-size 0x2000 $< $@

TEST_DEPS += $(EFI_TEST_IMAGE)
