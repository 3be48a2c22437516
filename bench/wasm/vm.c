/* A switch-dispatched bytecode interpreter running a counting loop: the
 * branchy inner loop of an embedded script engine. */
#include "kernel.h"

enum { PUSH, LOAD, STORE, ADD, SUB, MUL, XOR, JNZ, DUP, DROP, HALT };

static const uint8_t program[] = {
    PUSH, 0, STORE, 0,          /* acc = 0 */
    PUSH, 200, PUSH, 100, MUL, PUSH, 100, MUL, STORE, 1, /* n = 2,000,000 */
    /* loop (at 14): acc = (acc * 3) ^ n; n -= 1; if n jump loop */
    LOAD, 0, PUSH, 3, MUL, LOAD, 1, XOR, STORE, 0,
    LOAD, 1, PUSH, 1, SUB, DUP, STORE, 1, JNZ, 14,
    LOAD, 0, HALT,
};

__attribute__((noinline)) static int32_t execute(const uint8_t* code, int32_t repeat) {
  int32_t result = 0;
  for (int32_t r = 0; r < repeat; ++r) {
    int32_t stack[16], vars[4] = {0, 0, 0, 0};
    int sp = 0, pc = 0;
    for (;;) {
      uint8_t op = code[pc++];
      switch (op) {
        case PUSH: stack[sp++] = code[pc++]; break;
        case LOAD: stack[sp++] = vars[code[pc++]]; break;
        case STORE: vars[code[pc++]] = stack[--sp]; break;
        case ADD: --sp; stack[sp - 1] += stack[sp]; break;
        case SUB: --sp; stack[sp - 1] -= stack[sp]; break;
        case MUL: --sp; stack[sp - 1] *= stack[sp]; break;
        case XOR: --sp; stack[sp - 1] ^= stack[sp]; break;
        case JNZ: { uint8_t t = code[pc++]; if (stack[--sp]) pc = t; break; }
        case DUP: stack[sp] = stack[sp - 1]; ++sp; break;
        case DROP: --sp; break;
        case HALT: result += stack[--sp]; goto next;
      }
    }
  next:;
  }
  return result;
}

int run(void) { return execute(program, 4); }
