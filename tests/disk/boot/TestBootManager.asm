; A BOOTMGR for the NTFS boot program's tests. The volume boot program loads the whole file to
; 2000:0000 and jumps to its first byte with the boot drive in DL. The test appends a pattern to
; these bytes up to the file's size and writes that size at byte 4; the program checks every
; byte of the pattern in memory (so a run read to the wrong place or not at all shows), then
; writes one line to COM1 with the boot drive, the OEM name and hidden sectors of the boot
; sector still at 0000:7C00, the file's size and "ok" or the first wrong byte's offset, and ends
; the emulator through its debug-exit port. Interrupts stay off throughout: the BIOS's serial
; console shares COM1 and would otherwise flush its own output into the middle of the line.
;
; Pattern byte at offset i of the file: low byte of i + (i / 512) * 31.

        bits 16
        cpu 386
        org 0

LOAD_SEGMENT    equ 0x2000

start:
        jmp short main
        times 4 - ($ - $$) db 0x90
file_size:      dd head_end                     ; set by the test

main:
        cli
        mov ax, cs
        mov ds, ax
        mov bh, dl
        mov ecx, [file_size]
        mov esi, head_end
.check:
        cmp esi, ecx
        jae .checked
        mov eax, esi
        shr eax, 4
        add ax, LOAD_SEGMENT
        mov es, ax
        mov di, si
        and di, 15
        mov eax, esi
        shr eax, 9
        imul eax, eax, 31
        add eax, esi
        cmp al, [es:di]
        jne .wrong
        inc esi
        jmp .check
.wrong:
        mov [wrong_at], esi
        mov byte [verdict], 1
.checked:
        mov si, marker
        call print
        mov al, bh
        call hex8
        mov si, oem_text
        call print
        xor ax, ax
        mov es, ax
        mov cx, 4
        mov di, 0x7C03
.oem:
        mov al, [es:di]
        call put
        inc di
        loop .oem
        mov si, hidden_text
        call print
        mov eax, [es:0x7C1C]
        call hex32
        mov si, size_text
        call print
        mov eax, [file_size]
        call hex32
        cmp byte [verdict], 0
        jne .report_wrong
        mov si, ok_text
        call print
        jmp end_report
.report_wrong:
        mov si, wrong_text
        call print
        mov eax, [wrong_at]
        call hex32
        jmp end_report

%include "SerialReport.inc"

marker:         db "VELDRIN-TEST-BOOTMGR drive=", 0
oem_text:       db " oem=", 0
hidden_text:    db " hidden=", 0
size_text:      db " size=", 0
ok_text:        db " ok", 0
wrong_text:     db " wrong at ", 0
verdict:        db 0
                align 4
wrong_at:       dd 0

                align 16
head_end:
