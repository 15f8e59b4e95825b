; A partition boot record for the boot-program tests: loaded by the MBR's boot program to
; 0000:7C00, it writes a marker line with what it was handed (boot drive in DL, the active
; partition entry at DS:SI and that entry's first LBA) to COM1, then ends the emulator through
; its debug-exit port. Interrupts stay off throughout: the BIOS's serial console shares COM1 and
; would otherwise flush its own output into the middle of the line.

        bits 16
        cpu 386
        org 0x7C00


start:
        cli
        mov bp, si                      ; the entry, kept for its LBA
        mov bh, dl
        mov si, marker
        call print
        mov al, bh
        call hex8
        mov si, entry_text
        call print
        mov ax, bp
        call hex16
        mov si, lba_text
        call print
        mov ax, [ds:bp + 10]
        call hex16
        mov ax, [ds:bp + 8]
        call hex16
        jmp end_report

%include "SerialReport.inc"

marker:         db "VELDRIN-TEST-BOOT-RECORD drive=", 0
entry_text:     db " entry=", 0
lba_text:       db " lba=", 0

        times 510 - ($ - $$) db 0
        dw 0xAA55
