(module
  (memory 1)
  (func (export "div") (result i32) (i32.div_s (i32.const 1) (i32.const 0)))
  (func (export "oob") (result i32) (i32.load (i32.const 65535)))
  (func (export "unreachable") (unreachable))
  (func $deep (export "deep") (call $deep)))
