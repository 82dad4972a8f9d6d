// Stand-ins for the stub's steps that are not under test here (graphics,
// framebuffer record, TPM log, RAM disk, random seed, Secure Boot, files,
// PCI): each records its call in one ordered log and answers as scripted.
// By default they answer as the image's own placeholders do.
#pragma once
#include <string>
#include <vector>

#include "zarvo/efi.h"

struct fake_neighbour_script {
    bool make_framebuffer;       // create_framebuffer_info_record gives a record
    EFI_STATUS graphics_status;  // choose_and_set_graphics_mode
    int secure_boot_state;
    EFI_STATUS files_status;     // load_files_from_cmdline
    std::vector<uint8_t> files;  // what it loads on EFI_SUCCESS (into pages)
    UINT32 initrd_hard_limit;    // seen by load_initial_ramdisk
    UINTN graphics_handles_size; // seen by choose_and_set_graphics_mode
};

extern fake_neighbour_script fake_neighbours;
extern std::vector<std::string> fake_neighbour_log;
extern UINT32 fake_files_address; // pages handed out by the files stand-in
// AllocatePool calls made when the random-seed step ran (just before the
// memory-reservation record is allocated).
extern unsigned fake_pool_calls_at_seed;

void fake_neighbours_reset();
