; KELVO.COM: the board's KELVO for a board that cannot start a host program (a board under
; DOSBox, or a DOS machine that reaches the board tree over a Samba share). It asks the host
; service, kelvo-bridge, to run KELVO for the node, waits for the answer, shows what the run
; showed and ends with the run's exit code.
;
;   KELVO NODE [anything]      from the board's download batch, as a DOS KELVO is called
;
; NODE is 1 to 8 letters or digits, and no DOS device (NUL, CON, AUX, PRN, COM1-9, LPT1-9);
; the rest of the line is not read. The request folder is the folder that the DOS variable
; KELVOREQ names, else the folder KELVO.COM is in.
;
; Writes  <folder>\<NODE>.REQ  one line: a request id of 12 hex digits and the seconds it
;         waits (the service stops a run that would go on after that). The file is made with
;         DOS's "create new file", which fails while it is there: a second request of the
;         node waits until the service has taken the first.
; Makes   <folder>\<NODE>.LCK  a folder, for the few milliseconds it makes its request and
;         takes its count: the host's mkdir makes it for one call only.
; Keeps   <folder>\<NODE>.CNT  the node's count of requests, 4 hex digits, read and written
;         back by each call while it holds NODE.LCK.
; Reads   <folder>\<NODE>.ANS  first line "<id> <code>", then the run's console and error
;                              lines; an answer that carries another id is another
;                              request's, and the wait goes on. Deleted once shown.
; Waits   at most KELVOWAIT seconds (1 to 3600, default 30), halted between interrupts:
;         woken 1024 times a second by the clock chip's periodic interrupt (IRQ 8),
;         and the answer is looked for every 4th time. The BIOS's timer is not touched.
;
; The id: the node's count (4 hex digits), then the BIOS tick count (8). It cannot repeat
; while an answer could be confused with it: two calls of one node never read the same
; count, because each reads and writes it back while it holds NODE.LCK, which the host's
; mkdir gives to one call at a time (DOS's "create new file" would not do: DOSBox looks,
; then creates, and two DOSBox processes can pass between); the count comes round only after
; 65536 calls of the node, long after their answers are gone, and the tick count tells calls
; apart even where the count file was lost.
;
; The clock: the wait wakes by the clock chip's periodic interrupt, and the timer that the
; BIOS counts its 18.2 ticks a second by is left as it is: no call gains or loses a part of
; a tick, however short.
;
; ERRORLEVEL
;   0-252  the run's exit code: KELVO's own (0 orderly, else the DOS error code of the
;          failed step); 1 when the service could not run the node
;   253    the command line or KELVOWAIT is wrong, or the node is a DOS device: nothing
;          was asked
;   254    the request could not be written, or the answer could not be read
;   255    no answer within the time limit (or Ctrl-Break); the request is taken back
;
; DOSBox shows a new host file to DOS only when it is opened by its exact upper-case 8.3 name,
; and writes DOS's data to the host only at close: so the request is written and closed in one
; go, and the answer is opened by name, never searched for.

        cpu     8086
        org     100h

DOS_SET_VECTOR  equ 25h
DOS_GET_VECTOR  equ 35h
DOS_CREATE      equ 3Ch
DOS_CREATE_NEW  equ 5Bh         ; fails while the file is there
DOS_MKDIR       equ 39h
DOS_RMDIR       equ 3Ah
DOS_OPEN        equ 3Dh
DOS_SEEK        equ 42h
DOS_CLOSE       equ 3Eh
DOS_READ        equ 3Fh
DOS_WRITE       equ 40h
DOS_DELETE      equ 41h
DOS_ATTRIBUTES  equ 43h         ; AL 0: get a file's attributes
DOS_EXIT        equ 4Ch

OPEN_READ       equ 40h         ; read access, deny none
OPEN_READ_WRITE equ 42h         ; read and write access, deny none
ERROR_EXISTS    equ 50h
STDOUT          equ 1

INT_RTC         equ 70h         ; IRQ 8: the clock chip
INT_BREAK       equ 23h
INT_CRITICAL    equ 24h
CRITICAL_FAIL   equ 3           ; a critical error fails the call: no Abort/Retry prompt

PIC1_COMMAND    equ 20h
PIC1_MASK       equ 21h
PIC2_COMMAND    equ 0A0h
PIC2_MASK       equ 0A1h
PIC_EOI         equ 20h
PIC1_CASCADE    equ 04h         ; IRQ 2: the second controller's interrupts
PIC2_RTC        equ 01h         ; IRQ 8
CMOS_INDEX      equ 70h
CMOS_DATA       equ 71h
RTC_A           equ 0Ah         ; its rate in the low four bits
RTC_B           equ 0Bh         ; bit 6: the periodic interrupt on
RTC_C           equ 0Ch         ; read to acknowledge an interrupt
RTC_RATE_1024   equ 06h
RTC_PERIODIC    equ 40h
LOOK_EVERY_MS   equ 4           ; how often the answer is looked for, in wakes (0.98 ms)
BIOS_SEG        equ 40h
BIOS_TICKS      equ 6Ch         ; ticks since midnight, a dword

PSP_ENV         equ 2Ch
PSP_TAIL        equ 80h

NODE_MAX        equ 8
FOLDER_MAX      equ 66
ID_LENGTH       equ 12
WAIT_DEFAULT_S  equ 30
WAIT_MAX_S      equ 3600

EXIT_USAGE      equ 253
EXIT_IO         equ 254
EXIT_NO_ANSWER  equ 255

; --- main: the steps in order -------------------------------------------------------------
start:
        cld
        call    read_node
        jc      usage
        call    read_wait
        jc      bad_wait
        call    find_folder
        jc      bad_folder
        call    make_paths
        call    count_ticks     ; from now on the BIOS's ticks count against the limit
        mov     word [slow_ticks], 0
        call    hook_errors
        call    write_request
        jc      no_request
        test    ax, ax
        jnz     not_taken
        call    timer_fast
        call    wait_answer
        jc      no_answer
        call    show_answer
        jc      bad_answer
        call    timer_back
        mov     al, [exit_code]
        jmp     exit

usage:
        mov     dx, msg_usage
        mov     al, EXIT_USAGE
        jmp     fail
bad_wait:
        mov     dx, msg_bad_wait
        mov     al, EXIT_USAGE
        jmp     fail
bad_folder:
        mov     dx, msg_bad_folder
        mov     al, EXIT_USAGE
        jmp     fail
no_request:
        mov     dx, msg_no_request
        call    print_z
        mov     dx, request_path
        call    print_z
        mov     dx, msg_crlf
        mov     al, EXIT_IO
        jmp     fail
no_answer:
        call    timer_back
        ; Taken back, so that a service that starts later does not stamp the archives while
        ; the board is already sending them. (A copy the service took is not run after this
        ; moment either: it counts the wait from when the request was written.)
        mov     ah, DOS_DELETE
        mov     dx, request_path
        int     21h             ; nothing to do when it fails: the service took it already
not_taken:
        ; The request, and the folder a service must watch to see it.
        mov     dx, msg_no_answer
        call    print_z
        mov     dx, request_path
        call    print_z
        mov     dx, msg_no_answer_2
        call    print_z
        mov     dx, request_path
        mov     cx, [folder_length]
        call    print_n
        mov     dx, msg_no_answer_3
        mov     al, EXIT_NO_ANSWER
        jmp     fail
bad_answer:
        call    timer_back
        mov     dx, msg_bad_answer
        call    print_z
        mov     dx, answer_path
        call    print_z
        mov     dx, msg_crlf
        mov     al, EXIT_IO
fail:
        push    ax
        call    print_z
        pop     ax
exit:
        mov     ah, DOS_EXIT
        int     21h

; --- read_node: the first word of the command line is the node ---------------------------
; Out: node/node_length, upper-cased; CF set when it is missing or not 1-8 letters or digits.
read_node:
        mov     si, PSP_TAIL + 1
        mov     cl, [PSP_TAIL]
        xor     ch, ch
        add     cx, si          ; cx: the end of the tail
.skip:
        cmp     si, cx
        jae     .bad
        lodsb
        cmp     al, ' '
        je      .skip
        cmp     al, 9
        je      .skip
        dec     si
        mov     di, node
        xor     bx, bx
.copy:
        cmp     si, cx
        jae     .done
        lodsb
        cmp     al, ' '
        je      .done
        cmp     al, 9
        je      .done
        cmp     al, 13
        je      .done
        call    upper_alnum
        jc      .bad
        cmp     bx, NODE_MAX
        jae     .bad
        stosb
        inc     bx
        jmp     .copy
.done:
        test    bx, bx
        jz      .bad
        mov     [node_length], bx
        ; A DOS device is found in every folder: NUL.REQ is the null device, not a file.
        mov     si, devices
        cmp     bx, 3
        je      .three
        cmp     bx, 4
        jne     .good
        mov     al, [node + 3]
        cmp     al, '1'
        jb      .good
        cmp     al, '9'
        ja      .good
        add     si, DEVICES_3   ; COM and LPT, then a digit
.three:
        cmp     byte [si], 0
        je      .good
        mov     di, node
        mov     cx, 3
        repe    cmpsb
        je      .bad
        add     si, cx
        jmp     .three
.good:
        clc
        ret
.bad:
        stc
        ret

; upper_alnum: AL a letter or digit, upper-cased; CF set for anything else.
upper_alnum:
        cmp     al, '0'
        jb      .no
        cmp     al, '9'
        jbe     .yes
        cmp     al, 'a'
        jb      .upper
        cmp     al, 'z'
        ja      .no
        sub     al, 'a' - 'A'
        jmp     .yes
.upper:
        cmp     al, 'A'
        jb      .no
        cmp     al, 'Z'
        ja      .no
.yes:
        clc
        ret
.no:
        stc
        ret

; --- read_wait: the time limit from KELVOWAIT, in seconds, kept as BIOS ticks --------------
; CF set when KELVOWAIT is set but not a number from 1 to WAIT_MAX_S.
read_wait:
        mov     ax, WAIT_DEFAULT_S
        mov     si, name_wait
        call    find_variable
        jc      .ticks          ; not set: the default
        xor     ax, ax
        mov     cx, 0           ; digits seen
.digit:
        mov     bl, [es:di]
        inc     di
        test    bl, bl
        jz      .end
        sub     bl, '0'
        cmp     bl, 9
        ja      .bad
        cmp     ax, WAIT_MAX_S
        ja      .bad            ; stops growth long before a 16-bit overflow
        mov     dx, 10
        mul     dx
        xor     bh, bh
        add     ax, bx
        inc     cx
        jmp     .digit
.end:
        push    ds
        pop     es
        test    cx, cx
        jz      .bad
        test    ax, ax
        jz      .bad
        cmp     ax, WAIT_MAX_S
        ja      .bad
.ticks:
        mov     [limit_s], ax   ; told to the service, which stops a run that would outlast it
        ; 18.2 ticks a second: seconds * 182 / 10, at most 65520.
        mov     dx, 182
        mul     dx
        mov     cx, 10
        div     cx
        mov     [limit_ticks], ax
        clc
        ret
.bad:
        push    ds
        pop     es
        stc
        ret

; --- find_variable: a DOS environment variable ---------------------------------------------
; In: SI the name with its "=", NUL-terminated. Out: ES:DI its value (NUL-terminated), CF
; clear; CF set when not set (ES = DS then). Keeps AX.
find_variable:
        push    ax
        mov     es, [PSP_ENV]
        xor     di, di
.entry:
        cmp     byte [es:di], 0
        je      .missing
        push    si
.compare:
        lodsb
        test    al, al
        jz      .found
        cmp     al, [es:di]
        jne     .next
        inc     di
        jmp     .compare
.next:
        pop     si
.skip:
        inc     di
        cmp     byte [es:di - 1], 0
        jne     .skip
        jmp     .entry
.found:
        pop     si
        pop     ax
        clc
        ret
.missing:
        push    ds
        pop     es
        pop     ax
        stc
        ret

; --- find_folder: the request folder, KELVOREQ or the program's own folder -----------------
; Out: folder/folder_length, without a trailing backslash; CF set when it is too long.
find_folder:
        mov     si, name_folder
        call    find_variable
        jnc     .copy
        ; The program's own path follows the environment's last string and a word count.
        mov     es, [PSP_ENV]
        xor     di, di
.scan:
        cmp     word [es:di], 0
        je      .path
        inc     di
        jmp     .scan
.path:
        add     di, 4           ; the two NULs, then the count
        ; Up to its last backslash.
        mov     bx, di
        xor     dx, dx          ; the position after the last backslash
.last:
        mov     al, [es:bx]
        inc     bx
        test    al, al
        jz      .cut
        cmp     al, '\'
        jne     .last
        mov     dx, bx
        jmp     .last
.cut:
        test    dx, dx
        jz      .too_long       ; no path at all: nothing to go by
        mov     cx, dx
        sub     cx, di
        jmp     .take
.copy:
        ; The variable's value, whole.
        mov     bx, di
.length:
        cmp     byte [es:bx], 0
        je      .measured
        inc     bx
        jmp     .length
.measured:
        mov     cx, bx
        sub     cx, di
.take:
        ; Drop one trailing backslash ("C:\KELVO\" and "C:\KELVO" name one folder).
        jcxz    .too_long
        mov     bx, di
        add     bx, cx
        cmp     byte [es:bx - 1], '\'
        jne     .fits
        dec     cx
.fits:
        cmp     cx, FOLDER_MAX
        ja      .too_long
        mov     [folder_length], cx
        push    ds
        mov     si, di
        mov     di, folder
        push    es
        pop     ds
        pop     es
        rep     movsb
        push    es
        pop     ds
        clc
        ret
.too_long:
        push    ds
        pop     es
        stc
        ret

; --- make_paths: <folder>\<NODE>.REQ and <folder>\<NODE>.ANS -------------------------------
make_paths:
        mov     di, request_path
        mov     si, ext_request
        call    make_path
        mov     di, count_path
        mov     si, ext_count
        call    make_path
        mov     di, lock_path
        mov     si, ext_lock
        call    make_path
        mov     di, answer_path
        mov     si, ext_answer
        ; fall through
; make_path: DI the buffer, SI the extension with its dot, NUL-terminated.
make_path:
        push    si
        mov     si, folder
        mov     cx, [folder_length]
        rep     movsb
        mov     al, '\'
        stosb
        mov     si, node
        mov     cx, [node_length]
        rep     movsb
        pop     si
.ext:
        lodsb
        stosb
        test    al, al
        jnz     .ext
        ret

; --- make_id: the request line, "<count><ticks> <seconds>" CR LF --------------------------
; In: AX the node's count. The BIOS tick count changes every 55 ms.
make_id:
        mov     di, request_id
        call    hex_word
        push    es
        mov     ax, BIOS_SEG
        mov     es, ax
        cli
        mov     ax, [es:BIOS_TICKS + 2]
        mov     bx, [es:BIOS_TICKS]
        sti
        pop     es
        call    hex_word
        mov     ax, bx
        call    hex_word
        mov     al, ' '         ; then the seconds this program waits
        stosb
        mov     ax, [limit_s]
        call    decimal
        mov     ax, 0A0Dh       ; CR LF to end the line
        stosw
        mov     ax, di
        sub     ax, request_id
        mov     [request_length], ax
        ret

; --- next_count: the node's count, read from <NODE>.CNT and written back one up -----------
; Out: AX the count read (0 for a new or unreadable file); CF set when it cannot be written.
next_count:
        mov     ax, (DOS_OPEN << 8) | OPEN_READ_WRITE
        mov     dx, count_path
        int     21h
        jnc     .opened
        mov     ah, DOS_CREATE
        xor     cx, cx
        mov     dx, count_path
        int     21h
        jc      .done
.opened:
        mov     bx, ax
        mov     word [block], 0
        mov     word [block + 2], 0
        mov     ah, DOS_READ
        mov     cx, 4
        mov     dx, block
        int     21h
        jc      .close_failed
        ; Four hex digits; anything else counts as 0.
        mov     si, block
        mov     cx, 4
        xor     dx, dx
.digit:
        lodsb
        sub     al, '0'
        cmp     al, 9
        jbe     .add
        sub     al, 'A' - '0' - 10
        cmp     al, 10
        jb      .zero
        cmp     al, 15
        ja      .zero
.add:
        push    cx
        mov     cl, 4
        shl     dx, cl
        pop     cx
        or      dl, al
        loop    .digit
        jmp     .counted
.zero:
        xor     dx, dx
.counted:
        mov     [count], dx
        mov     ax, (DOS_SEEK << 8) | 0
        xor     cx, cx
        xor     dx, dx
        int     21h
        jc      .close_failed
        mov     ax, [count]
        inc     ax
        mov     di, block
        call    hex_word
        mov     ah, DOS_WRITE
        mov     cx, 4
        mov     dx, block
        int     21h
        jc      .close_failed
        cmp     ax, 4
        jne     .close_failed
        mov     ah, DOS_CLOSE
        int     21h
        jc      .done
        mov     ax, [count]
        ret
.close_failed:
        mov     ah, DOS_CLOSE
        int     21h
        stc
.done:
        ret

; decimal: AX (not 0) in decimal digits at DI.
decimal:
        mov     bx, 10
        xor     cx, cx
.divide:
        xor     dx, dx
        div     bx
        push    dx
        inc     cx
        test    ax, ax
        jnz     .divide
.store:
        pop     ax
        add     al, '0'
        stosb
        loop    .store
        ret

; hex_word: AX as four hex digits at DI.
hex_word:
        mov     cx, 4
.digit:
        push    cx
        mov     cl, 4
        rol     ax, cl
        pop     cx
        push    ax
        and     al, 0Fh
        add     al, '0'
        cmp     al, '9'
        jbe     .store
        add     al, 'A' - '0' - 10
.store:
        stosb
        pop     ax
        loop    .digit
        ret

; --- hook_errors: no prompt that waits for a key, and Ctrl-Break ends the wait cleanly ----
; DOS puts both vectors back from the PSP when the program ends.
hook_errors:
        mov     ax, (DOS_SET_VECTOR << 8) | INT_CRITICAL
        mov     dx, on_critical
        int     21h
        mov     ax, (DOS_SET_VECTOR << 8) | INT_BREAK
        mov     dx, on_break
        int     21h
        ret

on_critical:
        mov     al, CRITICAL_FAIL
        iret

on_break:
        mov     byte [cs:break_seen], 1
        iret                    ; the interrupted DOS call goes on

; --- write_request: <NODE>.REQ made new, written and closed in one go ---------------------
; Made and written while this call holds the folder <NODE>.LCK, which only one call can make
; (the host's mkdir makes a folder or fails, at once): no two calls of the node make their
; request or read their count at the same moment, in one DOSBox, in two, or over a share.
; While another call holds it, or another request of the node stands in the folder (the
; service has not taken it yet), it waits, a tick at a time, within the time limit.
; Out: CF set when it could not be written; else AX 0 when written, 1 when the time ran out.
write_request:
        mov     ah, DOS_MKDIR
        mov     dx, lock_path
        int     21h
        jnc     .locked
        ; Held by another call, or no folder to make it in.
        mov     ax, DOS_ATTRIBUTES << 8
        mov     dx, lock_path
        int     21h
        jc      .failed
.wait:
        call    wait_tick
        jnc     write_request
        mov     ax, 1
        clc
        ret
.locked:
        mov     ah, DOS_CREATE_NEW
        xor     cx, cx
        mov     dx, request_path
        int     21h
        jnc     .made
        push    ax
        call    unlock
        pop     ax
        cmp     ax, ERROR_EXISTS
        je      .wait
        jmp     .failed
.made:
        mov     [request_handle], ax
        call    next_count
        jc      .close_failed
        call    make_id
        mov     bx, [request_handle]
        mov     ah, DOS_WRITE
        mov     cx, [request_length]
        mov     dx, request_id
        int     21h
        jc      .close_failed
        cmp     ax, [request_length]
        jne     .close_failed
        mov     ah, DOS_CLOSE
        int     21h             ; the host sees the request only now
        pushf
        call    unlock
        popf
        jc      .failed
        xor     ax, ax
        ret
.close_failed:
        mov     ah, DOS_CLOSE
        mov     bx, [request_handle]
        int     21h
        mov     ah, DOS_DELETE
        mov     dx, request_path
        int     21h
        call    unlock
.failed:
        stc
        ret

; unlock: <NODE>.LCK removed; a failure leaves it to the service, which removes one that
; has stood for seconds.
unlock:
        mov     ah, DOS_RMDIR
        mov     dx, lock_path
        int     21h
        ret

; wait_tick: halted until the BIOS's next tick, counted against the time limit.
; CF set when the time is up, or on Ctrl-Break.
wait_tick:
        mov     bx, [slow_ticks]
.halt:
        sti
        hlt
        cmp     byte [break_seen], 0
        jne     .over
        call    count_ticks
        cmp     bx, [slow_ticks]
        je      .halt
        mov     ax, [slow_ticks]
        cmp     ax, [limit_ticks]
        cmc                     ; CF set when slow_ticks >= limit_ticks
        ret
.over:
        stc
        ret

; count_ticks: adds the BIOS's ticks since the last call to slow_ticks. Called at least once a
; tick; a count that went back (midnight) counts one.
count_ticks:
        push    es
        push    bx
        mov     bx, BIOS_SEG
        mov     es, bx
        mov     ax, [es:BIOS_TICKS]
        pop     bx
        pop     es
        push    ax
        sub     ax, [seen_bios]
        cmp     ax, 18
        jbe     .add
        mov     ax, 1
.add:
        add     [slow_ticks], ax
        pop     word [seen_bios]
        ret

; --- timer_fast / timer_back: woken 1024 times a second for the wait, and back ------------
; The clock chip's periodic interrupt, at its own rate, on IRQ 8; the BIOS's timer is left
; alone, so the BIOS's clock keeps its time. What the chip and the interrupt controllers
; had is put back after.
timer_fast:
        mov     ax, (DOS_GET_VECTOR << 8) | INT_RTC
        int     21h
        mov     [old_rtc], bx
        mov     [old_rtc + 2], es
        push    ds
        pop     es
        cli
        mov     ax, (DOS_SET_VECTOR << 8) | INT_RTC
        mov     dx, on_rtc
        int     21h
        mov     al, RTC_A
        call    read_cmos
        mov     [old_rate], al
        and     al, 0F0h
        or      al, RTC_RATE_1024
        mov     ah, al
        mov     al, RTC_A
        call    write_cmos
        mov     al, RTC_B
        call    read_cmos
        mov     [old_rtc_b], al
        or      al, RTC_PERIODIC
        mov     ah, al
        mov     al, RTC_B
        call    write_cmos
        mov     al, RTC_C
        call    read_cmos       ; nothing pending from before
        in      al, PIC2_MASK
        mov     [old_mask2], al
        and     al, ~PIC2_RTC
        out     PIC2_MASK, al
        in      al, PIC1_MASK
        mov     [old_mask1], al
        and     al, ~PIC1_CASCADE
        out     PIC1_MASK, al
        mov     byte [timer_fast_on], 1
        sti
        ret

timer_back:
        cmp     byte [timer_fast_on], 0
        je      .done
        cli
        mov     al, RTC_B
        call    read_cmos
        and     al, ~RTC_PERIODIC
        mov     ah, [old_rtc_b]
        and     ah, RTC_PERIODIC
        or      ah, al
        mov     al, RTC_B
        call    write_cmos
        mov     ah, [old_rate]
        and     ah, 7Fh         ; the update flag is the chip's own
        mov     al, RTC_A
        call    write_cmos
        mov     al, RTC_C
        call    read_cmos
        in      al, PIC2_MASK
        and     al, ~PIC2_RTC
        mov     ah, [old_mask2]
        and     ah, PIC2_RTC
        or      al, ah
        out     PIC2_MASK, al
        in      al, PIC1_MASK
        and     al, ~PIC1_CASCADE
        mov     ah, [old_mask1]
        and     ah, PIC1_CASCADE
        or      al, ah
        out     PIC1_MASK, al
        push    ds
        mov     ax, (DOS_SET_VECTOR << 8) | INT_RTC
        lds     dx, [old_rtc]
        int     21h
        pop     ds
        mov     byte [timer_fast_on], 0
        sti
.done:
        ret

; read_cmos: AL the register; out AL its value. write_cmos: AL the register, AH the value.
read_cmos:
        out     CMOS_INDEX, al
        in      al, CMOS_DATA
        ret
write_cmos:
        out     CMOS_INDEX, al
        mov     al, ah
        out     CMOS_DATA, al
        ret

; on_rtc: counts the wakes; the chip's interrupt is acknowledged (register C read) and
; both controllers are told it has ended.
on_rtc:
        push    ax
        inc     word [cs:fast_ticks]
        mov     al, RTC_C
        out     CMOS_INDEX, al
        in      al, CMOS_DATA
        mov     al, PIC_EOI
        out     PIC2_COMMAND, al
        out     PIC1_COMMAND, al
        pop     ax
        iret

; --- wait_answer: halted until a tick, then the answer looked for by its name ---------------
; Each wake (0.98 ms) ends the HLT; every LOOK_EVERY_MS wakes the answer is looked for.
; Out: CF clear with the answer open in answer_handle and its first line read and matched;
; CF set at the time limit or on Ctrl-Break.
wait_answer:
        mov     ax, [fast_ticks]
        mov     [seen_ticks], ax
.halt:
        sti
        hlt                     ; woken by the next interrupt
        cmp     byte [break_seen], 0
        jne     .give_up
        call    count_ticks
        mov     ax, [slow_ticks]
        cmp     ax, [limit_ticks]
        jae     .give_up
        mov     ax, [fast_ticks]
        sub     ax, [seen_ticks]
        cmp     ax, LOOK_EVERY_MS
        jb      .halt           ; not yet time to look, or not the timer that woke us
        add     [seen_ticks], ax
        ; Under DOSBox an open of a missing file costs several times what asking for its
        ; attributes does, so open it only once it is there.
        mov     ax, DOS_ATTRIBUTES << 8
        mov     dx, answer_path
        int     21h
        jc      .halt
        call    open_answer
        jc      .halt
        clc
        ret
.give_up:
        stc
        ret

; open_answer: opens <NODE>.ANS and reads its first block; CF set when there is none yet,
; or it is an old answer (another id) or not yet readable.
open_answer:
        mov     ax, (DOS_OPEN << 8) | OPEN_READ
        mov     dx, answer_path
        int     21h
        jc      .none
        mov     [answer_handle], ax
        mov     bx, ax
        mov     ah, DOS_READ
        mov     cx, BLOCK_SIZE
        mov     dx, block
        int     21h
        jc      .close
        mov     [block_length], ax
        ; "<id> " first: any other first line belongs to another request.
        cmp     ax, ID_LENGTH + 1
        jb      .close
        mov     si, block
        mov     di, request_id
        mov     cx, ID_LENGTH
        repe    cmpsb
        jne     .close
        cmp     byte [si], ' '
        jne     .close
        clc
        ret
.close:
        call    close_answer
.none:
        stc
        ret

; --- show_answer: the exit code from the first line, the rest shown, the answer deleted ----
; CF set when the first line is not "<id> <code>" or a read fails.
show_answer:
        mov     si, block + ID_LENGTH + 1
        mov     cx, [block_length]
        add     cx, block       ; cx: the end of what was read
        xor     ax, ax
        xor     dx, dx          ; digits seen
.digit:
        cmp     si, cx
        jae     .bad
        mov     bl, [si]
        inc     si
        cmp     bl, 13
        je      .line_end
        sub     bl, '0'
        cmp     bl, 9
        ja      .bad
        cmp     ax, 255
        ja      .bad
        mov     bh, 10
        mul     bh
        xor     bh, bh
        add     ax, bx
        inc     dx
        cmp     dx, 3
        ja      .bad
        jmp     .digit
.line_end:
        test    dx, dx
        jz      .bad
        cmp     ax, 255
        ja      .bad
        mov     [exit_code], al
        cmp     si, cx
        jae     .bad
        cmp     byte [si], 10
        jne     .bad
        inc     si
        ; The rest of this block, then block after block to the end.
        sub     cx, si
.show:
        jcxz    .next
        mov     ah, DOS_WRITE
        mov     bx, STDOUT
        mov     dx, si
        int     21h             ; a failed write to the screen loses text, not the run
.next:
        mov     ah, DOS_READ
        mov     bx, [answer_handle]
        mov     cx, BLOCK_SIZE
        mov     dx, block
        int     21h
        jc      .bad
        mov     cx, ax
        mov     si, block
        test    ax, ax
        jnz     .show
        call    close_answer
        mov     ah, DOS_DELETE
        mov     dx, answer_path
        int     21h             ; one left behind is replaced by the next answer
        clc
        ret
.bad:
        call    close_answer
        stc
        ret

; close_answer: a read-only handle; a failed close loses nothing.
close_answer:
        mov     ah, DOS_CLOSE
        mov     bx, [answer_handle]
        int     21h
        ret

; print_z: the NUL-terminated text at DX on standard output.
print_z:
        mov     si, dx
        xor     cx, cx
.length:
        lodsb
        test    al, al
        jz      print_n
        inc     cx
        jmp     .length
; print_n: the CX bytes at DX on standard output.
print_n:
        mov     ah, DOS_WRITE
        mov     bx, STDOUT
        int     21h
        ret

; --- texts and data ------------------------------------------------------------------------
name_folder     db "KELVOREQ=", 0
name_wait       db "KELVOWAIT=", 0
ext_request     db ".REQ", 0
ext_answer      db ".ANS", 0
ext_count       db ".CNT", 0
ext_lock        db ".LCK", 0
; The DOS devices a node may not be: three letters, then three that a digit 1-9 follows.
devices         db "NULCONAUXPRN", 0
DEVICES_3       equ $ - devices
                db "COMLPT", 0
msg_usage       db "Usage: KELVO NODE  (NODE: 1 to 8 letters or digits, no DOS device)", 13, 10, 0
msg_bad_wait    db "KELVO : KELVOWAIT must be a number of seconds from 1 to 3600", 13, 10, 0
msg_bad_folder  db "KELVO : no request folder: set KELVOREQ to a folder of at most "
                db "66 characters", 13, 10, 0
msg_no_request  db "KELVO : cannot write the request ", 0
msg_no_answer   db "KELVO : no answer from the KELVO service in time to ", 0
msg_no_answer_2 db ": is kelvo-bridge running, and watching ", 0
msg_no_answer_3 db "?", 13, 10, 0
msg_bad_answer  db "KELVO : cannot read the answer ", 0
msg_crlf        db 13, 10, 0

fast_ticks      dw 0
slow_ticks      dw 0
seen_bios       dw 0
break_seen      db 0
timer_fast_on   db 0

        section .bss
BLOCK_SIZE      equ 1024
old_rtc         resd 1
old_rate        resb 1
old_rtc_b       resb 1
old_mask1       resb 1
old_mask2       resb 1
limit_ticks     resw 1
limit_s         resw 1
seen_ticks      resw 1
node_length     resw 1
folder_length   resw 1
answer_handle   resw 1
block_length    resw 1
exit_code       resb 1
node            resb NODE_MAX
folder          resb FOLDER_MAX
request_id      resb ID_LENGTH + 8  ; the id, a blank, up to four digits, CR LF
request_length  resw 1
request_handle  resw 1
count           resw 1
request_path    resb FOLDER_MAX + 1 + NODE_MAX + 5
count_path      resb FOLDER_MAX + 1 + NODE_MAX + 5
lock_path       resb FOLDER_MAX + 1 + NODE_MAX + 5
answer_path     resb FOLDER_MAX + 1 + NODE_MAX + 5
block           resb BLOCK_SIZE
