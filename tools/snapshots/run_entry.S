# Enters a snapshot with its whole register file loaded and returns with the
# end state captured. The snapshot's code ends in a jump to
# kx_snapshot_exit; a fault inside it is sent to kx_snapshot_fault_return by
# the runner's signal handler. What the exit needs before it has a register
# of its own (where to store, the runner's stack) is thread-local, reached
# through %fs, which no snapshot instruction can change.
#   int kx_snapshot_enter(const MachineState* in, MachineState* out, const void* code)
# returns 0 after the exit, 1 after a fault.

        .section .tbss,"awT",@nobits
        .balign 8
        .globl kx_snapshot_saved_rsp, kx_snapshot_out, kx_snapshot_target, kx_snapshot_scratch
        .type kx_snapshot_saved_rsp, @tls_object
        .type kx_snapshot_out, @tls_object
        .type kx_snapshot_target, @tls_object
        .type kx_snapshot_scratch, @tls_object
        .size kx_snapshot_saved_rsp, 8
        .size kx_snapshot_out, 8
        .size kx_snapshot_target, 8
        .size kx_snapshot_scratch, 8
kx_snapshot_saved_rsp: .zero 8
kx_snapshot_out: .zero 8
kx_snapshot_target: .zero 8
kx_snapshot_scratch: .zero 8

        .text
# Back to the C++ caller: its x87 and SSE control as the ABI has them,
# its callee-saved registers, its return address.
        .macro leave_runner
        pop %r15
        pop %r14
        pop %r13
        pop %r12
        pop %rbp
        pop %rbx
        ret
        .endm

        .globl kx_snapshot_enter
        .type kx_snapshot_enter, @function
kx_snapshot_enter:
        push %rbx
        push %rbp
        push %r12
        push %r13
        push %r14
        push %r15
        mov %rsp, %fs:kx_snapshot_saved_rsp@tpoff
        mov %rsi, %fs:kx_snapshot_out@tpoff
        mov %rdx, %fs:kx_snapshot_target@tpoff
        fxrstor64 2304(%rdi)
        mov 136(%rdi), %rax
        cmp $32, %rax
        jb 1f
        .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmovdqu 192+\i*64(%rdi), %ymm\i
        .endr
        cmp $64, %rax
        jb 1f
        .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        vmovdqu64 192+\i*64(%rdi), %zmm\i
        .endr
        .irp i,0,1,2,3,4,5,6,7
        kmovq 2240+\i*8(%rdi), %k\i
        .endr
1:      pushq 128(%rdi)
        popfq
        mov 0(%rdi), %rax
        mov 8(%rdi), %rcx
        mov 16(%rdi), %rdx
        mov 24(%rdi), %rbx
        mov 40(%rdi), %rbp
        mov 48(%rdi), %rsi
        mov 64(%rdi), %r8
        mov 72(%rdi), %r9
        mov 80(%rdi), %r10
        mov 88(%rdi), %r11
        mov 96(%rdi), %r12
        mov 104(%rdi), %r13
        mov 112(%rdi), %r14
        mov 120(%rdi), %r15
        mov 32(%rdi), %rsp
        mov 56(%rdi), %rdi
        jmp *%fs:kx_snapshot_target@tpoff
        .size kx_snapshot_enter, .-kx_snapshot_enter

        .globl kx_snapshot_exit
        .type kx_snapshot_exit, @function
kx_snapshot_exit:
        mov %rdi, %fs:kx_snapshot_scratch@tpoff
        mov %fs:kx_snapshot_out@tpoff, %rdi
        mov %rax, 0(%rdi)
        mov %rcx, 8(%rdi)
        mov %rdx, 16(%rdi)
        mov %rbx, 24(%rdi)
        mov %rsp, 32(%rdi)
        mov %rbp, 40(%rdi)
        mov %rsi, 48(%rdi)
        mov %r8, 64(%rdi)
        mov %r9, 72(%rdi)
        mov %r10, 80(%rdi)
        mov %r11, 88(%rdi)
        mov %r12, 96(%rdi)
        mov %r13, 104(%rdi)
        mov %r14, 112(%rdi)
        mov %r15, 120(%rdi)
        mov %fs:kx_snapshot_scratch@tpoff, %rax
        mov %rax, 56(%rdi)
        mov %fs:kx_snapshot_saved_rsp@tpoff, %rsp
        pushfq
        popq 128(%rdi)
        cld
        fxsave64 2304(%rdi)
        mov 136(%rdi), %rax
        cmp $32, %rax
        jb 2f
        .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmovdqu %ymm\i, 192+\i*64(%rdi)
        .endr
        cmp $64, %rax
        jb 3f
        .irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
        vmovdqu64 %zmm\i, 192+\i*64(%rdi)
        .endr
        .irp i,0,1,2,3,4,5,6,7
        kmovq %k\i, 2240+\i*8(%rdi)
        .endr
3:      vzeroupper
2:      fninit
        pushq $0x1f80
        ldmxcsr (%rsp)
        add $8, %rsp
        xor %eax, %eax
        leave_runner
        .size kx_snapshot_exit, .-kx_snapshot_exit

        .globl kx_snapshot_fault_return
        .type kx_snapshot_fault_return, @function
kx_snapshot_fault_return:
        cld
        fninit
        pushq $0x1f80
        ldmxcsr (%rsp)
        add $8, %rsp
        mov $1, %eax
        leave_runner
        .size kx_snapshot_fault_return, .-kx_snapshot_fault_return

        .section .note.GNU-stack,"",@progbits
