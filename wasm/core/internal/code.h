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
//   LoopHead                  interruption check on every loop iteration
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
#pragma once

#include <cstdint>

namespace zelm::wasm::internal {

enum Op : std::uint32_t {
  kUnreachable = 0x00,
  kLoopHead = 0x03,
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
  kOpCount = 0x112,
};

}  // namespace zelm::wasm::internal
