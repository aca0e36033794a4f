#include "pkg/selfupdate/unzip.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "pkg/textutil/quote.h"

namespace pelmo::selfupdate {
namespace {

// The libzip functions used, each as X(name without "zip_").
#define PELMO_ZIP_FUNCTIONS(X) \
  X(open)                      \
  X(discard)                   \
  X(get_num_entries)           \
  X(stat_init)                 \
  X(stat_index)                \
  X(fopen_index)               \
  X(fread)                     \
  X(fclose)                    \
  X(strerror)                  \
  X(file_strerror)             \
  X(error_init_with_code)      \
  X(error_strerror)            \
  X(error_fini)                \
  X(file_get_external_attributes)

struct ZipApi {
#define PELMO_ZIP_MEMBER(name) decltype(&::zip_##name) name = nullptr;
  PELMO_ZIP_FUNCTIONS(PELMO_ZIP_MEMBER)
#undef PELMO_ZIP_MEMBER
};

constexpr const char* kLibraryName = "libzip.so.4";

struct Loaded {
  ZipApi api;
  std::string error;  // empty when the table is complete
};

std::string DlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

Loaded Load() {
  Loaded out;
  // RTLD_LOCAL: libzip's libcrypto must not stand in for our own.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    out.error = "load libzip: " + DlError();
    return out;
  }
  ZipApi api;
#define PELMO_ZIP_RESOLVE(fn)                                             \
  api.fn = reinterpret_cast<decltype(api.fn)>(dlsym(handle, "zip_" #fn)); \
  if (api.fn == nullptr) {                                                \
    out.error = "load libzip: " + DlError();                              \
    dlclose(handle);                                                      \
    return out;                                                           \
  }
  PELMO_ZIP_FUNCTIONS(PELMO_ZIP_RESOLVE)
#undef PELMO_ZIP_RESOLVE
  // Kept open for the rest of the process: extraction is rare and a second
  // one should not pay the load again.
  out.api = api;
  return out;
}

errs::Result<const ZipApi*> LoadZip() {
  static const Loaded& loaded = *new Loaded(Load());
  if (!loaded.error.empty()) return errs::Fail(loaded.error);
  return &loaded.api;
}

std::string OpenErrorText(const ZipApi& z, int code) {
  zip_error_t e;
  z.error_init_with_code(&e, code);
  std::string text = z.error_strerror(&e);
  z.error_fini(&e);
  return text;
}

// The last element of an entry's path; empty for one that names no file.
std::string FileName(std::string_view name) {
  if (name.empty() || name.back() == '/') return {};
  size_t slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "." || last == "..") return {};
  return std::string(last);
}

}  // namespace

errs::Result<std::vector<std::string>> Unzip(const std::string& package, const std::string& dest,
                                             const UnzipLimits& limits, platform::Env& env) {
  auto api = LoadZip();
  if (!api) return errs::Fail(errs::Error::Wrap("打开升级包失败", api.error()));
  const ZipApi& z = **api;
  int code = 0;
  zip_t* raw = z.open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (raw == nullptr) return errs::Fail(errs::Errorf("打开升级包失败: {}", OpenErrorText(z, code)));
  std::unique_ptr<zip_t, decltype(z.discard)> archive(raw, z.discard);

  const zip_int64_t count = z.get_num_entries(raw, 0);
  if (count < 0) return errs::Fail(errs::Errorf("打开升级包失败: {}", z.strerror(raw)));

  // The recorded sizes first: a package over a limit is refused before a
  // byte of it lands on disk.
  struct Item {
    zip_uint64_t index;
    std::string name;
    int64_t size;
  };
  std::vector<Item> items;
  int64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    z.stat_init(&st);
    if (z.stat_index(raw, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return errs::Fail(errs::Errorf("读取升级包目录失败: {}", z.strerror(raw)));
    }
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
    std::string name = FileName(st.name);
    if (name.empty()) continue;
    // Only plain files are installed: a link entry would be written out
    // as a small text file holding its target, a device as bytes, and
    // either would take a program's place.
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (z.file_get_external_attributes(raw, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
      if (type == S_IFDIR) continue;
      if (type != 0 && type != S_IFREG) {
        return errs::Fail(errs::Errorf("升级包内 {} 不是普通文件", textutil::Quote(st.name)));
      }
    }
    if ((st.valid & ZIP_STAT_SIZE) == 0) {
      return errs::Fail(errs::Errorf("升级包内 {} 没有记录大小", textutil::Quote(st.name)));
    }
    if (st.size > static_cast<zip_uint64_t>(limits.max_entry_bytes)) {
      return errs::Fail(errs::Errorf("升级包内 {} 超过 {} 字节", textutil::Quote(st.name), limits.max_entry_bytes));
    }
    total += static_cast<int64_t>(st.size);
    if (total > limits.max_total_bytes) {
      return errs::Fail(errs::Errorf("升级包解压后超过 {} 字节", limits.max_total_bytes));
    }
    items.push_back({static_cast<zip_uint64_t>(i), std::move(name), static_cast<int64_t>(st.size)});
  }

  std::vector<std::string> names;
  std::vector<char> buf(1 << 16);
  for (const Item& item : items) {
    const std::string path = (std::filesystem::path(dest) / item.name).string();
    std::unique_ptr<zip_file_t, decltype(z.fclose)> file(z.fopen_index(raw, item.index, 0), z.fclose);
    if (!file) {
      return errs::Fail(errs::Errorf("解压 {} 失败: {}", textutil::Quote(item.name), z.strerror(raw)));
    }
    platform::UniqueFd fd;
    if (int err = env.Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755, fd); err != 0) {
      return errs::Fail(errs::Errorf("open {}: {}", path, std::strerror(err)));
    }
    int64_t written = 0;
    for (;;) {
      // One byte past the recorded size is asked for, so an entry that
      // decompresses to more than it claims is caught, not cut.
      const int64_t want = std::min<int64_t>(static_cast<int64_t>(buf.size()), item.size - written + 1);
      zip_int64_t n = z.fread(file.get(), buf.data(), static_cast<zip_uint64_t>(want));
      if (n < 0) {
        return errs::Fail(errs::Errorf("解压 {} 失败: {}", textutil::Quote(item.name), z.file_strerror(file.get())));
      }
      if (n == 0) break;
      written += n;
      if (written > item.size) {
        return errs::Fail(errs::Errorf("解压 {} 失败: 内容比记录的大小长", textutil::Quote(item.name)));
      }
      if (int err = env.WriteAll(fd.get(), path, std::string_view(buf.data(), static_cast<size_t>(n))); err != 0) {
        return errs::Fail(errs::Errorf("write {}: {}", path, std::strerror(err)));
      }
    }
    if (written != item.size) {
      return errs::Fail(errs::Errorf("解压 {} 失败: 内容比记录的大小短", textutil::Quote(item.name)));
    }
    if (int err = env.Sync(fd.get(), path); err != 0) {
      return errs::Fail(errs::Errorf("sync {}: {}", path, std::strerror(err)));
    }
    if (std::find(names.begin(), names.end(), item.name) == names.end()) names.push_back(item.name);
  }
  return names;
}

}  // namespace pelmo::selfupdate
