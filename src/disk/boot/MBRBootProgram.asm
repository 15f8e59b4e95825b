; The boot program in the first 440 bytes of every MBR and protective MBR the clone writes.
;
; The BIOS loads the sector to 0000:7C00 and jumps to it with the boot drive in DL. The program
; moves itself to 0000:0600 so that the partition's boot record can be loaded where the BIOS put
; this one, picks the partition entry marked active (status 0x80), reads that partition's first
; sector to 0000:7C00 (INT 13h extended read when the BIOS offers it, else a CHS read from the
; drive geometry), checks its 0x55 0xAA signature, has the TCG BIOS measure it when one is
; present, and jumps to it with DL = boot drive and DS:SI = the active entry.
;
; Failures print one of three messages and halt. Bytes 437-439 hold each message's offset in the
; sector less 256, and the printer finds the text through them, so the texts can be replaced
; without assembling the program again.
;
; Assembled with nasm -f bin into exactly 440 bytes. Defining VELDRIN_BOOT_CHS_ONLY leaves out
; the extensions check, so that tests can run the CHS read on a BIOS that has the extensions.

        org 0x0600

%include "BootCommon.inc"

RELOCATED       equ 0x0600
LOADED          equ 0x7C00
TABLE           equ RELOCATED + 446      ; the four partition entries
MESSAGE_OFFSETS equ RELOCATED + 437      ; one byte per message: its offset less 256
READ_ATTEMPTS   equ 5
TCPA            equ 0x41504354           ; "TCPA" as the TCG BIOS returns it in EBX

; The variables, addressed through BP.
DRIVE           equ 0
USE_PACKETS     equ 1
ATTEMPTS_LEFT   equ 2

start:
        xor ax, ax
        mov ss, ax                      ; interrupts wait until SP is set too
        mov sp, LOADED
        mov ds, ax
        mov es, ax
        sti
        cld
        mov si, LOADED
        mov di, RELOCATED
        mov cx, 256
        rep movsw
        jmp 0:relocated

relocated:
        mov bp, variables
        mov [bp + DRIVE], dl

        ; Exactly one entry must be active, and every used status must be 0x00 or 0x80.
        mov si, TABLE
        mov cx, 4
        xor bx, bx
.scan:
        mov al, [si]
        test al, al
        jz .next
        cmp al, 0x80
        jne invalid_table
        test bx, bx
        jnz invalid_table
        mov bx, si
.next:
        add si, 16
        loop .scan
        test bx, bx
        jz invalid_table
        push bx                         ; the active entry, for the partition's boot record
        mov eax, [bx + 8]
        mov [packet_lba], eax

%ifndef VELDRIN_BOOT_CHS_ONLY
        UNLESS_PACKET_READS read_sector
        inc byte [bp + USE_PACKETS]
%endif

read_sector:
        mov dl, [bp + DRIVE]
        cmp byte [bp + USE_PACKETS], 0
        je chs_read
        mov si, packet
        mov ah, 0x42
        int 0x13
        jnc check_signature
        jmp retry

invalid_table:
        mov bl, 0
        jmp print_and_halt
error_loading:
        mov bl, 1
        jmp print_and_halt
missing_os:
        mov bl, 2
print_and_halt:
        xor bh, bh
        movzx si, byte [MESSAGE_OFFSETS + bx]
        add si, RELOCATED + 256
        PRINT_AND_HALT

chs_read:
        CHS_ADDRESS retry, error_loading, [packet_lba]
        mov dl, [bp + DRIVE]
        xor ax, ax
        mov es, ax
        mov bx, LOADED
        mov ax, 0x0201
        int 0x13
        jnc check_signature

retry:
        dec byte [bp + ATTEMPTS_LEFT]
        jz error_loading
        xor ah, ah
        mov dl, [bp + DRIVE]
        int 0x13
        jmp read_sector

check_signature:
        cmp word [LOADED + 510], 0xAA55
        jne missing_os

        ; TCG BIOS: status check (AX = BB00h) answers EAX = 0, EBX = "TCPA" and the version in
        ; CX; from version 1.2 on, hash and log the boot record into PCR 8 (AX = BB07h) with
        ; EBX = "TCPA", ES:DI = the data, ECX = its length, EDX = the PCR, ESI = event info.
        mov eax, 0xBB00
        int 0x1A
        test eax, eax
        jnz start_partition
        cmp ebx, TCPA
        jne start_partition
        cmp cx, 0x0102
        jb start_partition
        mov eax, 0xBB07
        xor ecx, ecx
        mov ch, 512 >> 8
        xor edx, edx
        mov dl, 8
        xor esi, esi
        xor edi, edi
        mov di, LOADED
        int 0x1A

start_partition:
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov dl, [bp + DRIVE]
        pop si
        jmp 0:LOADED

variables:
        db 0                            ; DRIVE
        db 0                            ; USE_PACKETS
        db READ_ATTEMPTS                ; ATTEMPTS_LEFT

; The disk address packet of INT 13h 42h: one sector to 0000:7C00.
packet:
                db 0x10, 0
                dw 1
                dw LOADED, 0
packet_lba:     dd 0, 0

; The messages must start at byte 256 or later for their offsets less 256 to fit in a byte.
%if ($ - $$) < 256
        times 256 - ($ - $$) db 0
%endif
message_invalid:        db "Invalid partition table", 0
message_loading:        db "Error loading operating system", 0
message_missing:        db "Missing operating system", 0

        times 437 - ($ - $$) db 0
        db message_invalid - $$ - 256
        db message_loading - $$ - 256
        db message_missing - $$ - 256
