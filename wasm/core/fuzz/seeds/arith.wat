(module
  (func (export "f") (param i32 i64 f32 f64) (result i32)
    (i32.add (local.get 0) (i32.wrap_i64 (i64.mul (local.get 1) (i64.const 3))))
    (i32.trunc_sat_f32_s (local.get 2)) (i32.xor)
    (i32.trunc_sat_f64_u (f64.sqrt (local.get 3))) (i32.rotl)
    (i32.extend8_s) (i32.clz)))
