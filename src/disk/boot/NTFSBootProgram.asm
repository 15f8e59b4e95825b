; The boot program of the NTFS volumes the clone formats: it fills the 8 KiB $Boot file, whose
; first sector is the volume's boot sector. The volume's own OEM name and BPB (bytes 3-83) are
; kept; the program owns bytes 0-2 (the jump), the code area from byte 84 up to the 0x55 0xAA
; signature, and the fifteen sectors that follow.
;
; The partition's boot record loader (the MBR program) puts the boot sector at 0000:7C00 and
; jumps to it with the boot drive in DL. The first sector reads the rest of $Boot to 0000:7E00.
; The rest reads the root folder's file record (MFT record 5), walks its file-name index from the
; index root down through the index blocks of its index allocation to the entry named BOOTMGR
; (compared without regard to the case of ASCII letters), reads that file's record and its
; unnamed $DATA (resident, or non-resident through its data runs), loads the file at 2000:0000
; and jumps there with DL = the boot drive. The boot sector with its BPB stays at 0000:7C00 for
; the boot manager to read.
;
; A file whose attributes do not fit its record has an attribute list there (resident or not),
; which names the record of each attribute, and of each piece of a non-resident attribute whose
; data runs are split over several records (each piece covering the VCNs from its first on). A
; large root folder keeps its index root in such a further record, a fragmented or many-streamed
; BOOTMGR its data: the root folder's index root and index allocation and BOOTMGR's data are
; looked up through the list when there is one, and a read that runs past the end of a piece's
; runs goes on in the piece that holds the next VCN. $MFT's own data must lie in record 0.
;
; Every position on the volume is worked out from the BPB: bytes per sector, sectors per
; cluster, hidden sectors (the partition's first LBA, added to every read), the MFT's first
; cluster and the sizes of file records and index blocks. File records are found through the
; data runs of $MFT's own record 0, so an MFT in several pieces is read right. File records and
; index blocks have their update sequence checked and their sector ends put back before use.
;
; Reads go through INT 13h extended reads when the BIOS offers them, else through CHS reads from
; the drive geometry, each tried five times with a drive reset between. A failure prints one
; message on the BIOS console and halts: a read error, a damaged file system record (anything
; that does not hold together, checked before it is used), BOOTMGR missing from the root folder
; or empty, or a BOOTMGR larger than the memory from 2000:0000 up to the end of conventional
; memory.
;
; Assembled with nasm -f bin into exactly 8192 bytes. Defining VELDRIN_BOOT_CHS_ONLY leaves out
; the extensions check, so that tests can run the CHS reads on a BIOS that has the extensions.

        org 0x7C00

%include "BootCommon.inc"

BOOT_SIZE               equ 8192
SECOND_STAGE_MAGIC      equ 0x5342              ; "BS" at the start of $Boot's second sector

; The boot sector's BPB as the volume holds it.
BYTES_PER_SECTOR        equ 0x7C0B              ; word
SECTORS_PER_CLUSTER     equ 0x7C0D              ; byte; above 0x80: 2^(256 - value)
HIDDEN_SECTORS          equ 0x7C1C              ; dword
MFT_CLUSTER             equ 0x7C30              ; qword
CLUSTERS_PER_RECORD     equ 0x7C40              ; signed byte; negative: 2^-value bytes
CLUSTERS_PER_INDEX      equ 0x7C44              ; signed byte, the same

; Variables, addressed through BP, below the stack (which grows down from 0x7C00).
VARIABLES               equ 0x0500
PACKET                  equ 0                   ; the disk address packet of INT 13h 42h
PACKET_COUNT            equ PACKET + 2
PACKET_SEGMENT          equ PACKET + 6
PACKET_LBA              equ PACKET + 8
DRIVE                   equ 16                  ; byte
USE_PACKETS             equ 17                  ; byte
ATTEMPTS_LEFT           equ 18                  ; byte
MAX_CHUNK               equ 20                  ; word: sectors per read
PARAGRAPHS              equ 22                  ; word: paragraphs per sector
CHUNK                   equ 24                  ; word: sectors of the read under way
VARIABLES_WORDS         equ 13
READ_ATTEMPTS           equ 5
; A packet read takes up to 8 sectors (32 KiB at most), which never cross the end of the
; segment they start at.
PACKET_SECTORS          equ 8

; The buffers, each at most BUFFER_SIZE bytes, all in segment 0 above $Boot.
BUFFER_SIZE             equ 0x1000
MFT_RECORD              equ 0xA000              ; $MFT's own record, kept for its data runs
RECORD                  equ 0xB000              ; the root folder's record, then BOOTMGR's
INDEX_BLOCK             equ 0xC000
EXTENSION               equ 0xD000              ; a further record of the file in RECORD
; The attribute list of the file in RECORD when it is not resident: in segment 0 between the
; variables and the stack, which keeps the 4 KiB under 0x7C00.
LIST                    equ 0x1000
LIST_SIZE               equ 0x6000

LOAD_SEGMENT            equ 0x2000
ROOT_FOLDER             equ 5
MAX_INDEX_DEPTH         equ 16

TYPE_ATTRIBUTE_LIST     equ 0x20
TYPE_DATA               equ 0x80
TYPE_INDEX_ROOT         equ 0x90
TYPE_INDEX_ALLOCATION   equ 0xA0

; ---------------------------------------------------------------------------------------------
; First sector: the boot sector.

        jmp short start
        nop
        times 0x54 - ($ - $$) db 0              ; the volume's OEM name and BPB go here

start:
        cli
        xor ax, ax
        mov ss, ax
        mov sp, 0x7C00
        mov ds, ax
        mov es, ax
        sti
        cld
        ; Every jump and call is relative and all data lies in segment 0, so the program runs
        ; whether the BIOS entered it at 0000:7C00 or at 07C0:0000.
        mov bp, VARIABLES
        mov di, bp
        mov cx, VARIABLES_WORDS
        rep stosw
        mov byte [bp + PACKET], 0x10
        mov [bp + DRIVE], dl
        inc byte [bp + MAX_CHUNK]

        ; Sectors of 512 to 4096 bytes, a power of two.
        mov cx, [BYTES_PER_SECTOR]
        cmp cx, 512
        jb damaged
        cmp cx, 4096
        ja damaged
        mov ax, cx
        dec ax
        test ax, cx
        jnz damaged
        shr ax, 4
        inc ax
        mov [bp + PARAGRAPHS], ax

%ifndef VELDRIN_BOOT_CHS_ONLY
        UNLESS_PACKET_READS .geometry_done
        inc byte [bp + USE_PACKETS]
        mov byte [bp + MAX_CHUNK], PACKET_SECTORS
.geometry_done:
%endif

        ; The rest of $Boot: its sectors 1 and on, to the byte after the first sector.
        mov ax, BOOT_SIZE
        xor dx, dx
        div word [BYTES_PER_SECTOR]
        dec ax
        movzx ecx, ax
        mov ax, [bp + PARAGRAPHS]
        add ax, 0x7C00 >> 4
        mov es, ax
        xor edx, edx
        xor eax, eax
        inc ax
        call read_sectors
        cmp word [second_stage], SECOND_STAGE_MAGIC
        jne damaged
        jmp second_stage + 2

read_error:
        mov si, message_read_error
        jmp print_and_halt
damaged:
        mov si, message_damaged
print_and_halt:
        PRINT_AND_HALT

; Reads ECX sectors from sector EDX:EAX of the volume to ES:0000, in reads of at most MAX_CHUNK
; sectors. Keeps BP; changes the other registers.
read_sectors:
        add eax, [HIDDEN_SECTORS]
        adc edx, 0
        mov [bp + PACKET_LBA], eax
        mov [bp + PACKET_LBA + 4], edx
        mov [bp + PACKET_SEGMENT], es
.chunk:
        test ecx, ecx
        jz .done
        movzx eax, word [bp + MAX_CHUNK]
        cmp ecx, eax
        jae .sized
        mov ax, cx
.sized:
        mov [bp + CHUNK], ax
        mov byte [bp + ATTEMPTS_LEFT], READ_ATTEMPTS
.try:
        pushad
        call read_chunk
        popad
        jnc .advance
        dec byte [bp + ATTEMPTS_LEFT]
        jz read_error
        pushad
        xor ah, ah
        mov dl, [bp + DRIVE]
        int 0x13
        popad
        jmp .try
.advance:
        movzx eax, word [bp + CHUNK]
        sub ecx, eax
        add [bp + PACKET_LBA], eax
        adc dword [bp + PACKET_LBA + 4], 0
        mul word [bp + PARAGRAPHS]
        add [bp + PACKET_SEGMENT], ax
        jmp .chunk
.done:
        ret

; One read of CHUNK sectors at PACKET_LBA to PACKET_SEGMENT:0000; CF set on failure.
read_chunk:
        mov ax, [bp + CHUNK]
        mov [bp + PACKET_COUNT], ax
        mov dl, [bp + DRIVE]
        cmp byte [bp + USE_PACKETS], 0
        je .chs
        lea si, [bp + PACKET]
        mov ah, 0x42
        int 0x13
        ret
.chs:
        cmp dword [bp + PACKET_LBA + 4], 0
        jne .failed
        CHS_ADDRESS .failed, .failed, [bp + PACKET_LBA]
        mov dl, [bp + DRIVE]
        mov es, [bp + PACKET_SEGMENT]
        xor bx, bx
        mov ax, 0x0201
        int 0x13
        ret
.failed:
        stc
        ret

message_read_error:     db "A disk read error occurred", 13, 10, 0
message_damaged:        db "A file system record is damaged", 13, 10, 0

%if ($ - $$) > 510
%error "the boot sector's code does not fit in front of its signature"
%endif
        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---------------------------------------------------------------------------------------------
; The following sectors of $Boot.

second_stage:
        dw SECOND_STAGE_MAGIC

        ; Sectors per cluster (a value above 0x80 is a power of two).
        movzx eax, byte [SECTORS_PER_CLUSTER]
        cmp al, 0x80
        jbe .cluster_known
        mov cl, al
        neg cl
        mov eax, 1
        shl eax, cl
.cluster_known:
        test eax, eax
        jz damaged
        mov [cluster_sectors], eax
        mov al, [CLUSTERS_PER_RECORD]
        call unit_sectors
        mov [record_sectors], eax
        mov [record_bytes], cx
        mov al, [CLUSTERS_PER_INDEX]
        call unit_sectors
        mov [index_sectors], eax
        mov [index_bytes], cx
        ; An index block's VCN counts clusters when the block holds at least a cluster, else
        ; 512-byte units, which are then the sectors.
        mov ebx, [cluster_sectors]
        cmp eax, ebx
        jae .vcn_known
        cmp word [BYTES_PER_SECTOR], 512
        jne damaged
        mov ebx, 1
.vcn_known:
        mov [vcn_sectors], ebx

        ; $MFT's own record, from the MFT's first cluster.
        cmp dword [MFT_CLUSTER + 4], 0
        jne damaged
        mov eax, [MFT_CLUSTER]
        mul dword [cluster_sectors]
        mov ecx, [record_sectors]
        mov di, MFT_RECORD
        call read_to
        call check_record
        mov eax, TYPE_DATA
        xor dx, dx
        call find_attribute
        jc damaged
        cmp byte [si + 8], 0
        je damaged                              ; $MFT's data is never resident
        mov [mft_data], si

        ; The root folder's record and its index root.
        mov eax, ROOT_FOLDER
        call read_file
        mov eax, TYPE_INDEX_ROOT
        mov dx, index_name
        xor ebx, ebx
        call locate
        jc damaged
        cmp byte [si + 8], 0
        jne damaged                             ; an index root is always resident
        call resident_value                     ; SI = value, CX = its length
        cmp cx, 0x20
        jb damaged
        add cx, si                              ; the end of the value
        add si, 0x10                            ; the index header
        mov byte [depth_left], MAX_INDEX_DEPTH

; SI = an index header, CX = where its room ends. Looks through the header's entries for
; BOOTMGR: found, its file is loaded; else the entry in front of which it would stand leads to
; the index block that must hold it.
search_node:
        mov bx, si
        add bx, [si + 4]                        ; the entries' end
        jc damaged
        cmp bx, cx
        ja damaged
        add si, [si]                            ; the first entry
        jc damaged
.entry:
        lea ax, [si + 0x10]
        cmp ax, bx
        ja damaged
        mov dx, [si + 8]                        ; the entry's length
        cmp dx, 0x10
        jb damaged
        add dx, si
        jc damaged
        cmp dx, bx
        ja damaged
        test byte [si + 0x0C], 2
        jnz .descend                            ; the last entry, holding no name
        mov ax, [si + 0x0A]                     ; the key: a $FILE_NAME value
        cmp ax, 0x42
        jb damaged
        movzx di, byte [si + 0x50]              ; the name's length in UTF-16 units
        shl di, 1
        add di, 0x42
        cmp ax, di
        jb damaged
        add ax, 0x10
        jc damaged
        add ax, si
        jc damaged
        cmp ax, dx
        ja damaged
        call compare_name
        je load_file
        jb .descend
        mov si, dx
        jmp .entry
.descend:
        ; BOOTMGR sorts in front of this entry: it can only be in the entry's subnode.
        test byte [si + 0x0C], 1
        jz missing
        mov di, dx
        sub di, 8
        cmp di, si
        jb damaged
        lea ax, [si + 0x10]
        cmp di, ax
        jb damaged
        cmp dword [di + 4], 0
        jne damaged
        mov eax, [di]                           ; the subnode's VCN
        mov [wanted_vcn], eax
        dec byte [depth_left]
        jz damaged                              ; a loop in the index
        ; The piece of the folder's index allocation that holds the block.
        mul dword [vcn_sectors]
        test edx, edx
        jnz damaged
        push eax
        div dword [cluster_sectors]
        mov ebx, eax
        mov eax, TYPE_INDEX_ALLOCATION
        mov dx, index_name
        call locate
        jc damaged
        pop eax
        mov ecx, [index_sectors]
        mov di, INDEX_BLOCK
        call read_data_to
        cmp dword [INDEX_BLOCK], "INDX"
        jne damaged
        mov cx, [index_bytes]
        call apply_fixups
        mov eax, [wanted_vcn]
        cmp [INDEX_BLOCK + 0x10], eax
        jne damaged
        cmp dword [INDEX_BLOCK + 0x14], 0
        jne damaged
        mov si, INDEX_BLOCK + 0x18
        mov cx, INDEX_BLOCK
        add cx, [index_bytes]
        jmp search_node

missing:
        mov si, message_missing
        jmp print_and_halt
too_large:
        mov si, message_too_large
        jmp print_and_halt

; SI = the index entry of BOOTMGR. Reads the file's record and loads its unnamed $DATA; an
; empty file is no boot manager.
load_file:
        cmp word [si + 4], 0
        jne damaged
        mov eax, [si]                           ; the file's record number
        call read_file
        test byte [RECORD + 0x16], 2
        jnz missing                             ; a folder named BOOTMGR
        mov eax, TYPE_DATA
        xor dx, dx
        xor ebx, ebx
        call locate                             ; the first piece, which holds the sizes
        jc damaged
        ; The room from 2000:0000 to the end of conventional memory (INT 12h: its size in KiB).
        int 0x12
        movzx ebx, ax
        shl ebx, 10
        sub ebx, LOAD_SEGMENT << 4
        jbe too_large
        mov ax, LOAD_SEGMENT
        mov es, ax
        cmp byte [si + 8], 0
        jne .non_resident
        call resident_value
        movzx ecx, cx
        jecxz missing
        cmp ecx, ebx
        ja too_large
        xor di, di
        rep movsb
        jmp start_boot_manager
.non_resident:
        test word [si + 0x0C], 0x40FF
        jnz damaged                             ; compressed or encrypted
        cmp dword [si + 0x34], 0
        jne too_large
        mov eax, [si + 0x30]                    ; the data's size
        test eax, eax
        jz missing
        cmp eax, ebx
        ja too_large
        movzx ecx, word [BYTES_PER_SECTOR]
        add eax, ecx
        dec eax
        xor edx, edx
        div ecx
        mov ecx, eax                            ; sectors, the last one maybe partly used
        movzx eax, word [BYTES_PER_SECTOR]
        mul ecx
        cmp eax, ebx                            ; the whole last sector must fit too
        ja too_large
        xor eax, eax
        call read_data

start_boot_manager:
        mov dl, [bp + DRIVE]
        jmp LOAD_SEGMENT:0

; ---------------------------------------------------------------------------------------------
; Helpers of the second stage.

; AL = a clusters-per-unit field of the BPB. Answers EAX = the unit's sectors and CX = its bytes;
; a unit that is not whole sectors or does not fit a buffer is damage.
unit_sectors:
        movsx eax, al
        test eax, eax
        jz damaged
        jns .clusters
        neg eax
        cmp al, 12
        ja damaged
        mov cl, al
        mov eax, 1
        shl eax, cl
        movzx ecx, word [BYTES_PER_SECTOR]
        xor edx, edx
        div ecx
        test edx, edx
        jnz damaged
        test eax, eax
        jz damaged
        jmp .sized
.clusters:
        mul dword [cluster_sectors]
        test edx, edx
        jnz damaged
.sized:
        push eax
        movzx ecx, word [BYTES_PER_SECTOR]
        mul ecx
        cmp eax, BUFFER_SIZE
        ja damaged
        mov cx, ax
        pop eax
        ret

; EAX = a record number. Reads the file's record to RECORD, checks it and finds its attribute
; list: resident, it is read where it stands; else its data is read to LIST. LIST_END is 0 for a
; file without one.
read_file:
        mov [record_number], eax
        mov di, RECORD
        call read_record
        mov word [list_end], 0
        mov eax, TYPE_ATTRIBUTE_LIST
        xor dx, dx
        call find_attribute
        jc .done
        cmp byte [si + 8], 0
        jne .non_resident
        call resident_value
        mov [list_start], si
        add cx, si
        mov [list_end], cx
.done:
        ret
.non_resident:
        cmp dword [si + 0x34], 0
        jne damaged
        mov eax, [si + 0x30]                    ; the list's size
        cmp eax, LIST_SIZE
        ja damaged
        mov word [list_start], LIST
        lea cx, [eax + LIST]
        mov [list_end], cx
        movzx ecx, word [BYTES_PER_SECTOR]
        add eax, ecx
        dec eax
        xor edx, edx
        div ecx
        mov ecx, eax
        xor eax, eax
        mov di, LIST
        jmp read_extent_to

; EAX = an attribute type, DX = 0 for the unnamed attribute, else its name as for find_attribute,
; EBX = a VCN. Answers SI = the attribute of the file in RECORD: without an attribute list, the
; one in RECORD; with one, the piece the list names last among those of that type and name whose
; first VCN is EBX or lower, in RECORD or read to EXTENSION. CF set when the file has none; a list
; that names a piece its record does not hold, or a record of another file, is damage.
locate:
        mov [want_type], eax
        mov [want_name], dx
        mov di, RECORD
        cmp word [list_end], 0
        je find_attribute
        ; Each entry: the type, the entry's length, the name's length and offset, the piece's
        ; first VCN, the record holding it, the attribute's instance in that record, the name.
        mov si, [list_start]
        xor di, di                              ; the piece found so far
.entry:
        cmp si, [list_end]
        je .walked
        lea cx, [si + 0x1A]
        cmp cx, [list_end]
        ja damaged
        mov cx, [si + 4]
        cmp cx, 0x1A
        jb damaged
        add cx, si
        jc damaged
        cmp cx, [list_end]
        ja damaged
        cmp [si], eax
        jne .next
        pusha
        mov al, [si + 6]
        movzx di, byte [si + 7]
        add di, si
        call same_name
        popa
        jne .next
        cmp dword [si + 0x0C], 0
        jne .next
        cmp [si + 8], ebx
        ja .next
        mov di, si
.next:
        mov si, cx
        jmp .entry
.walked:
        test di, di
        jz .none
        cmp word [di + 0x14], 0
        jne damaged
        mov ax, [di + 0x18]
        mov [want_instance], ax
        mov eax, [di + 0x10]                    ; the record holding the piece
        mov di, RECORD
        cmp eax, [record_number]
        je .in_record
        mov di, EXTENSION
        call read_record
        mov eax, [record_number]
        cmp [di + 0x20], eax                    ; the base record it belongs to
        jne damaged
        cmp word [di + 0x24], 0
        jne damaged
.in_record:
        mov eax, [want_type]
        mov dx, [want_name]
        inc byte [by_instance]
        call find_attribute
        mov byte [by_instance], 0
        jc damaged
        ret
.none:
        stc
        ret

; EAX = a record number, DI = a buffer of segment 0. Reads the file record there through $MFT's
; data runs and checks it.
read_record:
        mul dword [record_sectors]
        test edx, edx
        jnz damaged
        mov si, [mft_data]
        mov ecx, [record_sectors]
        call read_extent_to
        ; falls through

; DI = a file record just read: its signature, update sequence, size and in-use flag.
check_record:
        cmp dword [di], "FILE"
        jne damaged
        mov cx, [record_bytes]
        call apply_fixups
        mov ax, [di + 0x18]                     ; bytes in use
        cmp ax, cx
        ja damaged
        cmp word [di + 0x1A], 0
        jne damaged
        cmp [di + 0x14], ax                     ; the first attribute
        jae damaged
        test byte [di + 0x16], 1
        jz damaged                              ; a deleted file's record
        ret

; DI = a file record or index block of CX bytes: checks the update sequence's value at the end of
; each 512-byte stride and puts the bytes it stands for back.
apply_fixups:
        pusha
        mov si, [di + 4]                        ; the sequence's offset
        mov dx, [di + 6]                        ; its length: the value and one word per stride
        shr cx, 9
        inc cx
        cmp dx, cx
        jne damaged
        shl dx, 1
        add dx, si
        cmp dx, 510
        ja damaged
        add si, di
        lodsw
        dec cx
        lea bx, [di + 510]
.stride:
        cmp [bx], ax
        jne damaged
        mov dx, [si]
        mov [bx], dx
        add si, 2
        add bx, 512
        loop .stride
        popa
        ret

; DI = a checked file record, EAX = an attribute type, DX = 0 for the unnamed attribute, else the
; UTF-16 name of four characters it must have. Answers SI = the attribute, CF set when the
; record has none. With BY_INSTANCE set, the attribute must also have the instance
; WANT_INSTANCE. An attribute that leaves the record's bytes in use is damage.
find_attribute:
        mov bx, di
        add bx, [di + 0x18]                     ; the end of the bytes in use
        mov si, di
        add si, [di + 0x14]                     ; the first attribute
.attribute:
        lea cx, [si + 4]
        cmp cx, bx
        ja damaged
        cmp dword [si], 0xFFFFFFFF
        je .none
        lea cx, [si + 0x18]
        cmp cx, bx
        ja damaged
        cmp word [si + 6], 0
        jne damaged
        mov cx, [si + 4]                        ; the attribute's length
        cmp cx, 0x18
        jb damaged
        add cx, si
        jc damaged
        cmp cx, bx
        ja damaged
        cmp [si], eax
        jne .next
        pusha
        mov al, [si + 9]
        mov di, si
        add di, [si + 0x0A]
        call same_name
        popa
        jne .next
        cmp byte [by_instance], 0
        je .found
        push ax
        mov ax, [si + 0x0E]
        cmp ax, [want_instance]
        pop ax
        je .found
.next:
        mov si, cx
        jmp .attribute
.found:
        clc
        ret
.none:
        stc
        ret

; DX = a wanted name as for find_attribute, AL = a name's length in characters, DI = where its
; UTF-16 characters are. ZF set when they are the same name.
same_name:
        pusha
        test dx, dx
        jnz .named
        test al, al
        jmp .done
.named:
        cmp al, 4
        jne .done
        push ds
        pop es
        mov si, dx
        mov cx, 4
        repe cmpsw
.done:
        popa
        ret

; SI = a resident attribute. Answers SI = its value and CX = the value's length, within the
; attribute.
resident_value:
        mov ax, [si + 0x14]
        cmp word [si + 0x12], 0
        jne damaged
        mov cx, [si + 0x10]
        mov dx, ax
        add dx, cx
        jc damaged
        cmp dx, [si + 4]
        ja damaged
        add si, ax
        ret

; DI = a buffer of segment 0: reads ECX sectors there from sector EDX:EAX of the volume.
read_to:
        push di
        shr di, 4
        mov es, di
        call read_sectors
        pop di
        ret

; DI = a buffer of segment 0, SI = a non-resident attribute that is whole in its record: reads
; ECX sectors of its data from the sector EAX of the data on. Runs that end before them are
; damage.
read_extent_to:
        push di
        shr di, 4
        mov es, di
        call read_extent
        pop di
        cmp dword [left], 0
        jne damaged
        ret

; DI = a buffer of segment 0, SI = the piece `locate` found of a non-resident attribute of the
; file in RECORD: reads ECX sectors of the attribute's data there from the sector EAX of the data
; on.
read_data_to:
        push di
        shr di, 4
        mov es, di
        call read_data
        pop di
        ret

; SI = the piece `locate` found of a non-resident attribute of the file in RECORD, EAX = the first
; sector of its data to read, ECX = how many, ES = where to (at offset 0). Reads what the piece's
; runs hold, then goes on in the piece that holds the VCN of the next sector wanted. A piece that
; holds none of it is damage.
read_data:
        call read_extent
.piece:
        mov ecx, [left]
        test ecx, ecx
        jz .done
        mov eax, [wanted]
        push eax
        push ecx
        push word [destination]
        xor edx, edx
        div dword [cluster_sectors]
        mov ebx, eax
        mov eax, [want_type]
        mov dx, [want_name]
        call locate
        jc damaged
        pop es
        pop ecx
        pop eax
        push ecx
        call read_extent
        pop ecx
        cmp [left], ecx
        jb .piece
        jmp damaged
.done:
        ret

; SI = a non-resident attribute, EAX = the first sector of its data to read, ECX = how many,
; ES = where to (at offset 0). Walks the attribute's data runs: each a header byte (the sizes of
; the length and of the cluster offset in its low and high nibble), the length in clusters, and
; the signed offset of its first cluster from the previous run's. Stops when the sectors asked
; for are read or the runs end (the end byte), leaving LEFT the sectors still to read and WANTED
; the first of them. Runs that leave their attribute, or hold a hole (a run without clusters), or
; start after the sector wanted are damage.
read_extent:
        cmp byte [si + 8], 0
        je damaged
        mov [wanted], eax
        mov [left], ecx
        mov [destination], es
        mov bx, si
        add bx, [si + 4]
        mov [runs_end], bx
        mov ax, [si + 0x20]
        cmp ax, [si + 4]
        jae damaged
        mov eax, [si + 0x10]                    ; the attribute's first VCN
        mul dword [cluster_sectors]
        mov [run_start], eax
        mov dword [run_cluster], 0
        add si, [si + 0x20]                     ; the run list
.run:
        cmp si, [runs_end]
        jae damaged
        mov [run_header], si
        lodsb
        test al, al
        jz .done                                ; the runs end before the data asked for
        mov cl, al
        and cl, 0x0F                            ; the length's size
        jz damaged
        mov ch, al
        shr ch, 4                               ; the offset's size
        jz damaged                              ; a hole
        cmp cl, 8
        ja damaged
        cmp ch, 8
        ja damaged
        movzx ax, cl
        movzx dx, ch
        add ax, dx
        add ax, si
        cmp ax, [runs_end]
        ja damaged
        xor ch, ch
        call read_number                        ; the run's clusters
        test eax, eax
        jz damaged
        mul dword [cluster_sectors]
        test edx, edx
        jnz damaged
        mov [run_sectors], eax
        call run_offset
        add [run_cluster], eax
        ; Is the wanted sector in this run?
        mov eax, [wanted]
        sub eax, [run_start]
        jb damaged
        cmp eax, [run_sectors]
        jae .next_run
        ; Read from it: min(left, run_sectors - offset in the run) sectors.
        mov ecx, [run_sectors]
        sub ecx, eax
        cmp ecx, [left]
        jbe .count
        mov ecx, [left]
.count:
        push si
        push ecx
        mov ebx, eax
        mov eax, [run_cluster]
        mul dword [cluster_sectors]
        add eax, ebx
        adc edx, 0
        mov es, [destination]
        call read_sectors
        mov ax, [bp + PACKET_SEGMENT]
        mov [destination], ax
        pop ecx
        pop si
        add [wanted], ecx
        sub [left], ecx
        jz .done
.next_run:
        mov eax, [run_sectors]
        add [run_start], eax
        jmp .run
.done:
        ret

; SI = the first byte of the cluster offset of the run whose header byte stands at [run_header].
; Answers EAX = the offset, signed; SI past it.
run_offset:
        mov bx, [run_header]
        mov cl, [bx]
        shr cl, 4
        mov ch, 1
        ; falls through

; SI = the first byte of a little-endian number of CL bytes (1-8); CH = 1 when it is signed.
; Answers EAX = its low 32 bits (sign-extended from its top byte when signed); SI past it.
read_number:
        movzx bx, cl
        xor eax, eax
        test ch, ch
        jz .byte
        test byte [si + bx - 1], 0x80
        jz .byte
        dec eax
.byte:
        dec bx
        shl eax, 8
        mov al, [si + bx]
        test bx, bx
        jnz .byte
        movzx cx, cl
        add si, cx
        ret

; SI = an index entry whose key is a file name. Compares BOOTMGR with it as the index sorts
; names (ASCII letters without regard to case, then the shorter first). Answers the flags of
; BOOTMGR against the name: ZF when they are the same name, CF when BOOTMGR sorts in front.
compare_name:
        pusha
        movzx cx, byte [si + 0x50]
        lea di, [si + 0x52]
        mov si, boot_manager_name
        mov dx, boot_manager_name_length
.character:
        test dx, dx
        jz .shorter
        test cx, cx
        jz .longer
        mov bx, [di]
        cmp bx, 'a'
        jb .compare
        cmp bx, 'z'
        ja .compare
        sub bx, 'a' - 'A'
.compare:
        lodsb
        movzx ax, al
        cmp ax, bx
        jne .done
        add di, 2
        dec dx
        dec cx
        jmp .character
.shorter:
.longer:
        ; One name has ended: the same name when both have, else the shorter sorts first.
        cmp dx, cx
.done:
        popa
        ret

boot_manager_name:      db "BOOTMGR"
boot_manager_name_length equ $ - boot_manager_name
index_name:             dw "$", "I", "3", "0"

message_missing:        db "BOOTMGR is missing", 13, 10, 0
message_too_large:      db "BOOTMGR is too large to load", 13, 10, 0

        align 4
cluster_sectors:        dd 0
record_sectors:         dd 0
index_sectors:          dd 0
vcn_sectors:            dd 0
record_bytes:           dw 0
index_bytes:            dw 0
mft_data:               dw 0
record_number:          dd 0                    ; the record in RECORD
list_start:             dw 0                    ; its attribute list
list_end:               dw 0
want_type:              dd 0                    ; what `locate` was last asked for
want_name:              dw 0
want_instance:          dw 0
by_instance:            db 0
depth_left:             db 0
                        db 0
wanted_vcn:             dd 0
; read_attribute's state
wanted:                 dd 0
left:                   dd 0
run_start:              dd 0
run_sectors:            dd 0
run_cluster:            dd 0
runs_end:               dw 0
destination:            dw 0
run_header:             dw 0

%if ($ - $$) > BOOT_SIZE
%error "the boot program does not fit in $Boot"
%endif
        times BOOT_SIZE - ($ - $$) db 0
