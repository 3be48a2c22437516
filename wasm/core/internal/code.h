// wasm/core/internal/code.h: the engine's internal instruction format.
//
// A function body is a sequence of 32-bit words: an opcode word followed by
// its immediates. Opcodes 0x00..0xd2 keep the binary format's numbering for
// the instructions they share (loads, stores, constants, numeric ops); the
// others are engine-only or the 0xfc group moved to 0x100 + sub-opcode.
// Branch targets are resolved: a branch carries `keep` (values carried to the
// target), `drop` (values discarded below them) and a signed word offset from
// the offset word itself to the target. No LEB128 is decoded at run time.
//
//   Br rel                    BrKD keep drop rel
//   BrIf rel                  BrIfKD keep drop rel      (pops an i32)
//   IfZ rel                   jump when the popped i32 is zero
//   BrTable n keep {drop rel} x (n + 1)   the last entry is the default
//   BrTable0 n {rel} x (n + 1)   the same when no entry drops a value or
//                                returns from the function
//   (no instruction at a loop's start: every backward branch, which is a
//   branch to a loop, checks fuel and the deadline)
//   Return keep               moves the top `keep` values to the frame base
//   Call func  CallIndirect type table
//   LocalGet/Set/Tee idx  GlobalGet/Set idx  TableGet/Set table
//   loads/stores offset   I32Const bits  I64Const lo hi
//   RefFunc func  MemoryInit seg  DataDrop seg  TableInit table seg
//   ElemDrop seg  TableCopy dst src  TableGrow/Size/Fill table
//
// Fused forms replace common short sequences. The translator only fuses an
// instruction with the one just before it when no branch target lies
// between them.
//
// Operand forms. The translator defers `local.get` and constants: they
// become operands of the instruction that consumes them, addressed in the
// frame (a local's slot index) or carried as immediates, instead of being
// pushed and popped. A deferred operand is materialised (pushed) wherever
// the stack must be real: at control flow, calls, and any instruction
// without an operand form. For a binary operator `b` (an i32/i64/f32/f64
// compare or arithmetic opcode), with L a local slot, I an immediate (one
// word for i32/f32, two for i64/f64, low word first) and S the stack:
//
//   kFormSL + b  x         a on the stack, b = local x; result replaces a
//   kFormSI + b  imm       a on the stack, b = imm
//   kFormLL + b  x y       pushes local x (op) local y
//   kFormLI + b  x imm     pushes local x (op) imm
//   kFormLS + b  x         a = local x, b on the stack; result replaces b
//   kFormIS + b  imm       a = imm, b on the stack
//   kFormXSL/XSI/XLL/XLI/XSS/XLS/XIS + b  ... dst   the same, the result stored in
//                          local dst instead of pushed (a following
//                          local.set folded in)
//
// Fused i32 compare-and-branch in those forms: kBrIfCmpForm + 16 * form +
// (cmp - 0x45) operands... rel, branching when the compare holds;
// kIfCmpForm likewise jumping when it fails (form: 0 SL, 1 SI, 2 LL, 3 LI).
//
//   kLoadL + (op - 0x28)   x offset       load from address local x, push
//   kStoreSL + (op - 0x36) x offset       address on the stack, value local x
//   kStoreSI + (op - 0x36) imm offset
//   kStoreLL + (op - 0x36) a x offset     address local a, value local x
//   kStoreLI + (op - 0x36) a imm offset
//   kLoadI + (op - 0x28)   addr offset    load from a constant address, push
//   kStoreLS + (op - 0x36) a offset       address local a, value on the stack
//   kStoreIS + (op - 0x36) addr offset    constant address, value on the stack
//   kStoreIL + (op - 0x36) addr x offset  constant address, value local x
//   kLoadXI + (op - 0x28) addr offset dst constant address, into local dst
//   kInsertLocal n x       kInsertConst32 n imm   kInsertConst64 n lo hi
//                          materialise a deferred operand under the top n
//                          stack entries
//   kEqzL x                push local x == 0 (as i32)
//   kBrIfL x rel           branch when local x is not zero
//   kIfL x rel             jump when local x is zero
//   kLoadAdd{SS,SL,SI,LL,LI} + (op - 0x28)  <the add's operands> offset
//                          a load whose address an i32.add just computed,
//                          folded into it (the add's wrap-around kept)
//   kLoadXS + (op - 0x28) offset dst    address on the stack, into local dst
//   kLoadXL + (op - 0x28) x offset dst  address local x, into local dst
//   kCopy dst src          local dst = local src
//   kSetConst32 dst imm    kSetConst64 dst lo hi
//
// Superinstructions. After a function is translated, an instruction that
// is immediately followed by another is given the opcode kPair + k when
// the two are kPairs[k]: the pair's handler runs both, skipping the second
// opcode word. Both keep all their words, so a branch to the second finds
// it intact, and the second may itself start a pair. Instructions are
// given pairs last to first, so a kPairs entry may name a pair as the
// second (the three run in one dispatch); otherwise the second's own
// opcode decides.
#pragma once

#include <cstdint>
#include <iterator>

namespace zelm::wasm::internal {

enum Op : std::uint32_t {
  kUnreachable = 0x00,
  kIfZ = 0x04,
  kBr = 0x0c,
  kBrIf = 0x0d,
  kBrTable = 0x0e,
  kReturn = 0x0f,
  kCall = 0x10,
  kCallIndirect = 0x11,
  kDrop = 0x1a,
  kSelect = 0x1b,
  kLocalGet = 0x20,
  kLocalSet = 0x21,
  kLocalTee = 0x22,
  kGlobalGet = 0x23,
  kGlobalSet = 0x24,
  kTableGet = 0x25,
  kTableSet = 0x26,
  // 0x28..0x3e loads and stores, as in the binary format.
  kMemorySize = 0x3f,
  kMemoryGrow = 0x40,
  kI32Const = 0x41,
  kI64Const = 0x42,
  // 0x45..0xc4 numeric operators, as in the binary format.
  kRefNull = 0xd0,
  kRefIsNull = 0xd1,
  kRefFunc = 0xd2,
  kI32AddImm = 0xd3,     // imm: fused i32.const imm; i32.add (or sub, negated)
  kLocalGet2 = 0xd4,     // a b: fused local.get a; local.get b
  kLocalAddImm = 0xd5,   // x imm: fused local.get x; i32.const imm; i32.add
  kLocalI32Load = 0xd6,  // x offset: fused local.get x; i32.load offset
  kLocalSetGet = 0xd7,   // a b: fused local.set a; local.get b
  kBrKD = 0xe0,
  kBrIfKD = 0xe1,
  // Fused i32 compare (0x45 eqz .. 0x4f ge_u, in that order) and branch:
  kBrIfI32Cmp = 0xe2,  // + (cmp - 0x45), rel: branch when the compare holds
  kIfI32Cmp = 0xf0,    // + (cmp - 0x45), rel: jump when the compare fails
  kPrefixFC = 0x100,  // + sub-opcode 0..17
  kFormSL = 0x200,
  kFormSI = 0x300,
  kFormLL = 0x400,
  kFormLI = 0x500,
  kFormXSL = 0x600,
  kFormXSI = 0x700,
  kFormXLL = 0x800,
  kFormXLI = 0x900,
  kFormXSS = 0xa00,
  kBrIfCmpForm = 0xb00,
  kIfCmpForm = 0xc00,
  kLoadL = 0xd00,
  kStoreSL = 0xd20,
  kStoreSI = 0xd30,
  kStoreLL = 0xd40,
  kStoreLI = 0xd50,
  kBrIfL = 0xd60,
  kIfL = 0xd61,
  kCopy = 0xd62,
  kSetConst32 = 0xd63,
  kSetConst64 = 0xd64,
  kLoadAddSS = 0xe00,
  kLoadAddSL = 0xe10,
  kLoadAddSI = 0xe20,
  kLoadAddLL = 0xe30,
  kLoadAddLI = 0xe40,
  kLoadXS = 0xe50,
  kLoadXL = 0xe60,
  kFormLS = 0xf00,
  kFormIS = 0x1000,
  kFormXLS = 0x1100,
  kFormXIS = 0x1200,
  kLoadI = 0x1300,
  kStoreLS = 0x1320,
  kStoreIS = 0x1330,
  kInsertLocal = 0x1340,
  kInsertConst32 = 0x1341,
  kInsertConst64 = 0x1342,
  kEqzL = 0x1343,
  kStoreIL = 0x1350,
  kLoadXI = 0x1360,
  kBrTable0 = 0x136e,
  kPair = 0x1370,  // + index into kPairs
  kOpCount = 0x13a0,
};

struct PairDef {
  std::uint32_t first;   // opcode of the first instruction
  std::uint32_t words;   // its length in words, opcode included
  std::uint32_t second;  // opcode of the one that follows it
};
// Common adjacent pairs in compiled code: address arithmetic, induction
// variable updates and the copies at a loop's head, a switch on a loaded
// byte, and floating-point arithmetic on loaded values stored back. The
// interpreter's pair handlers follow this order.
inline constexpr PairDef kPairs[] = {
    {kFormXLI + 0x6a, 4, kCopy},            // 0
    {kLoadAddLI + 5, 4, kBrTable0},         // 1
    {kCopy, 3, kLoadAddLI + 5},             // 2
    {kCopy, 3, kFormXLI + 0x6a},            // 3
    {kFormXLI + 0x6a, 4, kBr},              // 4
    {kFormLI + 0x6a, 3, kFormLI + 0x74},    // 5
    {kFormLI + 0x74, 3, kLoadAddSS + 0},    // 6
    {kFormXLI + 0x6a, 4, kFormXLI + 0x6a},  // 7
    {kFormLI + 0x74, 3, 0x6a},              // 8
    {0x36, 2, kBr},                         // 9
    {0x6a, 1, kLoadAddLI + 5},              // 10
    {kCopy, 3, kBr},                        // 11
    {kStoreLS + 3, 3, kFormXLI + 0x6a},     // 12
    {kLoadAddLI + 3, 4, kFormXLS + 0xa1},   // 13
    {kLoadL + 3, 3, 0xa0},                  // 14
    {kFormXLI + 0x6a, 4, kFormLL + 0xa2},   // 15
    {kFormLL + 0xa2, 3, kLoadL + 3},        // 16
    {kFormLL + 0xa2, 3, 0xa1},              // 17
    {0xa1, 1, kStoreLS + 3},                // 18
    {0xa0, 1, kStoreLS + 3},                // 19
    {kStoreLS + 3, 3, kLoadL + 3},          // 20
    {kFormXLS + 0xa1, 3, kFormLL + 0xa2},   // 21
    {kLoadL + 3, 3, kLoadAddLI + 3},        // 22
    {kLoadL + 3, 3, kFormLL + 0xa2},        // 23
    {kFormXSI + 0xa2, 4, kFormLL + 0xa2},   // 24
    // A first instruction followed by a pair: three in one dispatch.
    {kCopy, 3, kPair + 1},                  // 25
    {kFormXLI + 0x6a, 4, kPair + 4},        // 26
};
static_assert(kPair + std::size(kPairs) <= kOpCount);

// The binary operators that have operand forms: compares and arithmetic of
// all four number types (not the unary ones in between).
[[nodiscard]] constexpr bool has_operand_forms(std::uint32_t op) {
  return (op >= 0x46 && op <= 0x4f) || (op >= 0x51 && op <= 0x66) || (op >= 0x6a && op <= 0x78) ||
         (op >= 0x7c && op <= 0x8a) || (op >= 0x92 && op <= 0x98) || (op >= 0xa0 && op <= 0xa6);
}
// Words of an immediate operand of binary operator `op`: its operand type's.
[[nodiscard]] constexpr std::uint32_t imm_words(std::uint32_t op) {
  return (op >= 0x51 && op <= 0x5a) || (op >= 0x61 && op <= 0x66) || (op >= 0x7c && op <= 0x8a) ||
                 (op >= 0xa0 && op <= 0xa6)
             ? 2
             : 1;
}

}  // namespace zelm::wasm::internal
