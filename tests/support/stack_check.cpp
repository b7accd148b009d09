// The stack pointer before the call is kept in a global, not a register, so
// that a callee which breaks the convention (and a callee-saved register with
// it) cannot hide how far it moved the stack.
#include "stack_check.h"

extern "C" {
uint32_t vsstest_stack_before_call;
}

asm(R"(
    .text
    .globl _vsstest_call_measuring_stack
    .def _vsstest_call_measuring_stack; .scl 2; .type 32; .endef
_vsstest_call_measuring_stack:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    movl 12(%ebp), %edx
    movl 16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%edx,%ecx,4)
    jmp 1b
2:  movl %esp, _vsstest_stack_before_call
    call *%eax
    movl 20(%ebp), %edx
    movl %eax, (%edx)
    movl %esp, %eax
    subl _vsstest_stack_before_call, %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");
