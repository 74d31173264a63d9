# The reference library loads and answers: guards every other case against a broken install.
ovla_interop_case(harness SCRIPT cases/harness.mjs)
