// The processor-specific kernels whisper computes with (ggml's CPU backend).
#pragma once

#include <string>

namespace vx::transcribe {

struct CpuKernels {
  // ggml's name for the instruction-set level in use ("x64", "haswell",
  // "skylakex", ...), or "native" when the kernels are built into the program
  // for the processor that built it. Empty when none could be loaded.
  std::string variant;
  // When none could be loaded: why, in words for the user.
  std::string problem;
};

// Makes ggml's CPU backend available; nothing can be decoded before. A
// portable build keeps ggml's CPU variants in the private library folder
// beside the running program (bin/../lib/vexmoor, wherever it is installed),
// asks each whether this processor runs it and loads the best one: only code
// checked against the processor's features is ever executed. The first call
// decides; later ones answer the same.
const CpuKernels& load_cpu_kernels();

}  // namespace vx::transcribe
