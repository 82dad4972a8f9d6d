// UEFI types and service tables as the EFI stub sees them, in the 32-bit ARM
// binding: pointers and UINTN 32 bits wide, physical addresses 64 bits.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Describes in C++ terms the memory that the firmware hands to the stub, so that its services can
// be called through function pointers at fixed offsets. Control starts at the system table, which
// leads to the console, the boot services, the runtime services and the array of configuration
// tables; the boot services in turn hand out protocol records such as the loaded image. Member
// order and width are the contract, and the offset checks hold parts of it at compile time. The
// memory map ties several pieces together: its key is needed to leave the boot services, and its
// descriptors then serve to set the runtime services' virtual addresses.
static_assert(sizeof(void *) == 4, "the UEFI binding of the stub has 32-bit pointers");

// The binding's calling convention is the platform's procedure-call standard,
// which the compiler already follows for plain functions.
#define EFIAPI

// The procedure-call standard aligns 64-bit values to 8 bytes, also inside
// records; the 32-bit host build aligns them to 4 unless told otherwise.
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint16_t UINT16;
typedef uint8_t UINT8;
// As wide as a pointer here, yet possibly a different type from size_t, so the address of a size_t
// variable may not convert to UINTN *. Variables for in-out sizes are best declared as UINTN.
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
// An integer type, so a u"..." literal, which is an array of char16_t, does not convert to const
// CHAR16 * without a cast.
typedef uint16_t CHAR16;
typedef uint8_t CHAR8;
typedef void VOID;

// Unsigned: a test for a negative status would never be true, so errors are found by their high
// bit.
typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID *, so the compiler does not notice when one is passed for
// the other.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
// Wider than a pointer: a conversion to one drops the upper 32 bits, so it holds only for
// addresses below 4 GiB.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Status codes: errors have the high bit set.
#define EFI_ERROR_BIT 0x80000000u
// Warnings are nonzero without the high bit and do not count as errors: 0x80000005 gives true, 5
// gives false. A comparison with EFI_SUCCESS would reject warnings too.
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)
#define EFI_SUCCESS 0u
// The low numbers are decimal: EFI_NOT_FOUND is 0x8000000e and EFI_SECURITY_VIOLATION is
// 0x8000001a.
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18)
#define EFI_ABORTED (EFI_ERROR_BIT | 21)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

// 16 bytes in the UEFI byte order: Data1 to Data3 little-endian.
struct EFI_GUID {
    // The widest member sets the record's alignment to 4, which is why a configuration table entry
    // can be 20 bytes without padding.
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Its 24 bytes are a multiple of 8, so the first member after it in a service table follows
// without a gap, at offset 24.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Read as a number the text runs backwards: on a little-endian processor the lowest byte, 0x49 or
// "I", lies first in memory.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull // "RUNTSERV"

// The fixed underlying type keeps the enumeration at 4 bytes. ARM ABIs with short enumerations
// could otherwise shrink it to one byte, which would break records and output pointers that use
// such types.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType
};

// Values follow from position, so EfiConventionalMemory is 7; a name inserted in the middle would
// renumber the rest. EfiMaxMemoryType, 16, is the end mark and not a type of memory.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    EfiMaxMemoryType
};

// Must stay equal to 1 << EFI_PAGE_SHIFT. Sizes round up to pages: 5000 bytes give (5000 + 4095)
// >> 12 = 2. A 32-bit page count times this wraps at 4 GiB: 0x100000 pages give 0.
#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12

// Memory attribute bits of a descriptor.
#define EFI_MEMORY_UC 0x1ull
#define EFI_MEMORY_WC 0x2ull
#define EFI_MEMORY_WT 0x4ull
#define EFI_MEMORY_WB 0x8ull
// Bit 63, so a copy of the attributes in 32 bits loses it. It marks regions that the runtime
// services still need after the boot services end.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

// Four bytes of padding follow Type, which gives 8 + 4 * 8 = 40. Walk a map by the DescriptorSize
// that GetMemoryMap returns, not by this size: with a size of 48 the entry at index 2 starts at
// byte 96, while array indexing would read at byte 80.
struct EFI_MEMORY_DESCRIPTOR {
    // A plain UINT32 and not the enumeration, so it can also hold values beyond the named types.
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
#define EFI_MEMORY_DESCRIPTOR_VERSION 1

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20);

// Text console.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    // Does not wait: without a pending key it returns EFI_NOT_READY. To block, wait on WaitForKey
    // first.
    EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);
    EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};

// These are plain function pointers, so the caller passes the record itself as This; C++ supplies
// nothing implicitly.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
    // The string ends with a 16-bit zero. A line feed alone only moves down, so a new line needs
    // "\r\n".
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
    EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                  UINTN *Columns, UINTN *Rows);
    EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
    EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
    EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
    EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                          UINTN Row);
    EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// Events and timers.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16

// Context is the NotifyContext given when the event was created, so what it points to must live as
// long as the event can fire.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };

enum EFI_INTERFACE_TYPE : UINT32 { EFI_NATIVE_INTERFACE };

// OpenProtocol attributes.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x01u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x02u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x04u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x08u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x10u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x20u

// Byte members alone give alignment 1, so a node may start at any address. Length is little-endian
// and counts this 4-byte header: the bytes 0x04, 0x01 mean 260, and the next node starts that far
// from this one.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

// After the 24-byte header each slot takes 4 bytes, so slot n, counted from 0, lies at 24 + 4 * n.
// Slots must stay even when the stub does not call them, because removing one moves the later ones
// onto the wrong service.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Returns the previous level, which must go back to RestoreTPL.
    EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL NewTpl);
    VOID(EFIAPI *RestoreTPL)(EFI_TPL OldTpl);

    // Memory is read as well as written: an upper bound for AllocateMaxAddress, the exact place
    // for AllocateAddress. It must point to a full 64-bit variable, since the result is written
    // with 8 bytes.
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                      UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MemoryMapSize goes in as the buffer's size and comes back as the map's size, or as the size
    // needed with EFI_BUFFER_TOO_SMALL. Allocating the larger buffer can itself add descriptors,
    // so leave room for some more. MapKey identifies this state of the map for ExitBootServices.
    EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                     UINTN *MapKey, UINTN *DescriptorSize,
                                     UINT32 *DescriptorVersion);
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
    EFI_STATUS(EFIAPI *FreePool)(VOID *Buffer);

    EFI_STATUS(EFIAPI *CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    VOID *NotifyContext, EFI_EVENT *Event);
    // TriggerTime counts units of 100 ns: one second is 10000000.
    EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    EFI_STATUS(EFIAPI *WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
    EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT Event);
    EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT Event);

    EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                 EFI_INTERFACE_TYPE InterfaceType,
                                                 VOID *Interface);
    EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                   VOID *OldInterface, VOID *NewInterface);
    EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                   VOID *Interface);
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                       VOID **Interface);
    // Holds a slot; without it InstallConfigurationTable would move from 108 to 104 and its check
    // would fail.
    VOID *Reserved;
    EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *Protocol, EFI_EVENT Event,
                                               VOID **Registration);
    // BufferSize is in bytes, not handles: three handles take 12. The caller supplies the buffer,
    // unlike with LocateHandleBuffer.
    EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                     VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
    // DevicePath is advanced to the part that did not match, so pass a copy if the start is still
    // needed.
    EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *Protocol,
                                         EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                         EFI_HANDLE *Device);
    // The firmware keeps the pointer and not a copy, so the table's memory must outlive the call.
    // A null Table removes the entry.
    EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *Guid, VOID *Table);

    EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                  EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                  UINTN SourceSize, EFI_HANDLE *ImageHandle);
    EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize,
                                   CHAR16 **ExitData);
    EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                             CHAR16 *ExitData);
    EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE ImageHandle);
    // MapKey must come from the latest memory map. An allocation or release in between makes it
    // stale and the call fails, so the map has to be fetched again. After success neither the boot
    // services nor the console may be used.
    EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

    EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *Count);
    EFI_STATUS(EFIAPI *Stall)(UINTN Microseconds);
    // Timeout is in seconds, and 0 turns the watchdog off. The 64-bit second argument needs an
    // even register pair, so r1 stays unused; a call through a wrong prototype would shift the
    // arguments.
    EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                         CHAR16 *WatchdogData);

    EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE ControllerHandle,
                                          EFI_HANDLE *DriverImageHandle,
                                          EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                          BOOLEAN Recursive);
    EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE ControllerHandle,
                                             EFI_HANDLE DriverImageHandle,
                                             EFI_HANDLE ChildHandle);

    EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     VOID **Interface, EFI_HANDLE AgentHandle,
                                     EFI_HANDLE ControllerHandle, UINT32 Attributes);
    EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                      EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
    EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                UINTN *EntryCount);

    EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                           UINTN *ProtocolBufferCount);
    // The firmware allocates the handle array from the pool; the caller releases it with FreePool.
    EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                           const EFI_GUID *Protocol, VOID *SearchKey,
                                           UINTN *NoHandles, EFI_HANDLE **Buffer);
    EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *Protocol, VOID *Registration,
                                       VOID **Interface);
    // The variable arguments are pairs of GUID pointer and interface pointer, ended by a null
    // pointer. The compiler checks neither their types nor the end mark.
    EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *Handle, ...);
    EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE Handle, ...);

    EFI_STATUS(EFIAPI *CalculateCrc32)(const VOID *Data, UINTN DataSize, UINT32 *Crc32);

    VOID(EFIAPI *CopyMem)(VOID *Destination, const VOID *Source, UINTN Length);
    // Size comes before Value, the reverse of memset; swapped arguments still compile.
    VOID(EFIAPI *SetMem)(VOID *Buffer, UINTN Size, UINT8 Value);
    EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl,
                                      EFI_EVENT_NOTIFY NotifyFunction, const VOID *NotifyContext,
                                      const EFI_GUID *EventGroup, EFI_EVENT *Event);
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32);
// 24 + 4 * 21. These checks catch a slot lost or added before the named member, but not two
// neighbours that changed places.
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108);
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128);
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196);

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x1u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2u
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4u

// Pad1 fills byte 7, so that Nanosecond lies at offset 8. TimeZone is signed because it is an
// offset from UTC in minutes.
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    int16_t TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

enum EFI_RESET_TYPE : UINT32 { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific };

// Stays incomplete: the capsule services below take only pointers to it, so its members cannot be
// read through this header.
struct EFI_CAPSULE_HEADER;

// Unlike the boot services, this table stays in use after ExitBootServices.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
    EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *Time);
    EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
    EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN Enable, EFI_TIME *Time);

    // Takes descriptors whose VirtualStart the caller has filled in, with the same DescriptorSize
    // that GetMemoryMap gave. It can succeed only once per boot, after the boot services have
    // ended.
    EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                             UINT32 DescriptorVersion,
                                             EFI_MEMORY_DESCRIPTOR *VirtualMap);
    EFI_STATUS(EFIAPI *ConvertPointer)(UINTN DebugDisposition, VOID **Address);

    // DataSize is in bytes and works both ways: the buffer's size goes in, the data's size or the
    // size needed comes out.
    EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                    UINT32 *Attributes, UINTN *DataSize, VOID *Data);
    // Name and GUID are both input and output: each call continues from the pair that the last one
    // returned, so keep them unchanged between calls. An empty name starts the walk.
    EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                            EFI_GUID *VendorGuid);
    EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                    UINT32 Attributes, UINTN DataSize, const VOID *Data);

    EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *HighCount);
    VOID(EFIAPI *ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                              const VOID *ResetData);

    EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                      EFI_PHYSICAL_ADDRESS ScatterGatherList);
    EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                 UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                 EFI_RESET_TYPE *ResetType);
    EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                          UINT64 *RemainingVariableStorageSize,
                                          UINT64 *MaximumVariableSize);
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48);

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    // The only bound of the ConfigurationTable array, which has no end mark; a table is found by
    // comparing each entry's VendorGuid.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68);

// The loaded-image protocol that the firmware attaches to the image handle.
struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    VOID *Reserved;
    // In bytes, not characters: a command line of 10 CHAR16 units gives 20.
    UINT32 LoadOptionsSize;
    VOID *LoadOptions;
    VOID *ImageBase;
    // Four bytes of padding precede it, as ImageBase ends at 36 and the 8-byte alignment moves
    // this to 40. With 4-byte alignment it would lie at 36 and the check below would fail.
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE ImageHandle);
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40);
