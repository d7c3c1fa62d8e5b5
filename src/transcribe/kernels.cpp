#include "transcribe/kernels.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include <ggml-backend.h>

#include "transcribe/speech.h"

namespace vx::transcribe {

namespace {

#ifdef GGML_BACKEND_DL

constexpr std::string_view kVariantPrefix = "libggml-cpu-";
constexpr std::string_view kVariantSuffix = ".so";

struct CloseLibrary {
  void operator()(void* handle) const noexcept { dlclose(handle); }
};
using Library = std::unique_ptr<void, CloseLibrary>;

// The library folder beside the running program; empty when its own
// location is unknown.
std::filesystem::path kernel_folder() {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.is_absolute()) return {};
  return (program.parent_path() / VX_KERNELS_FROM_BIN).lexically_normal();
}

struct Variant {
  std::string name;
  std::filesystem::path path;
};

// ggml's CPU variants in the folder, in name order: libggml-cpu-<level>.so.
std::vector<Variant> variants_in(const std::filesystem::path& folder) {
  std::vector<Variant> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() <= kVariantPrefix.size() + kVariantSuffix.size() ||
        !file.starts_with(kVariantPrefix) || !file.ends_with(kVariantSuffix))
      continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    found.push_back({file.substr(kVariantPrefix.size(),
                                 file.size() - kVariantPrefix.size() - kVariantSuffix.size()),
                     it->path()});
  }
  std::sort(found.begin(), found.end(),
            [](const Variant& a, const Variant& b) { return a.name < b.name; });
  return found;
}

CpuKernels load_best_variant() {
  const std::filesystem::path folder = kernel_folder();
  const std::string where = folder.empty() ? std::string("its library folder") : folder.string();
  const auto variants = variants_in(folder);
  if (variants.empty()) {
    return {{},
            "its speech-recognition libraries are missing from " + where + "; reinstall Vexmoor"};
  }
  // Each variant's ggml_backend_score is built without the variant's own
  // instruction sets: it reads the processor's features and answers 0 when
  // one is missing, else a rank that grows with the sets the variant uses.
  const Variant* best = nullptr;
  int best_score = 0;
  std::string open_error;
  for (const auto& v : variants) {
    Library library(dlopen(v.path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!library) {
      if (const char* e = dlerror()) open_error = e;
      continue;
    }
    auto* score = reinterpret_cast<int (*)()>(dlsym(library.get(), "ggml_backend_score"));
    const int s = score ? score() : 0;
    if (s > best_score) {
      best = &v;
      best_score = s;
    }
  }
  if (!best && !open_error.empty()) {
    return {{},
            "its speech-recognition libraries in " + where + " cannot be loaded (" + open_error +
                "); reinstall Vexmoor"};
  }
  if (!best) {
    return {{},
            "this processor lacks the instructions that Vexmoor's speech recognition needs: "
            "none of the variants in " +
                where + " runs on it"};
  }
  if (!ggml_backend_load(best->path.c_str()) ||
      !ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
    return {{},
            "its speech-recognition library " + best->path.string() +
                " cannot be loaded; reinstall Vexmoor"};
  }
  return {best->name, {}};
}

#endif

}  // namespace

const CpuKernels& load_cpu_kernels() {
  static const CpuKernels kernels = [] {
    // ggml reports each variant it loads; the program says what matters itself.
    silence_speech_logging();
#ifdef GGML_BACKEND_DL
    return load_best_variant();
#else
    return CpuKernels{"native", {}};
#endif
  }();
  return kernels;
}

}  // namespace vx::transcribe
