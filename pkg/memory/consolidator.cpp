#include "pkg/memory/consolidator.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/embedding/embedding.h"
#include "pkg/memory/extractor.h"
#include "pkg/memory/store.h"
#include "pkg/memory/vectors.h"
#include "pkg/platform/env.h"
#include "pkg/platform/fd.h"
#include "pkg/textutil/utf8.h"
#include "pelmo_memory_resources.h"

namespace pelmo::memory {
namespace {

namespace fs = std::filesystem;

constexpr char kOp[] = "memory.Consolidate";
constexpr char kReplaceOp[] = "memory.Consolidate.replaceLayer";

errs::Error ReplaceError(std::string msg, std::error_code ec) {
  return errs::Error::Wrap(errs::Kind::kInternal, kReplaceOp, errs::Error::Plain(ec.message()), std::move(msg));
}

// The most a carried-over file may hold (templates, pages, files of the
// user's own); a larger one fails the consolidation and leaves the layer.
constexpr size_t kMaxCarriedBytes = 256 << 20;

// Flushes a directory's entries, so that what was renamed or made in it
// survives a power cut before the previous layer folder is removed.
errs::Status SyncDir(platform::Env& env, const std::string& dir) {
  if (const int err = env.SyncDir(dir); err != 0) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kReplaceOp,
                                        errs::Errorf("sync {}: {}", dir, platform::ErrnoText(err)), "sync " + dir));
  }
  return {};
}

// Copies what the layer keeps besides the rewritten memories from `from` to
// `to`: everything except the files of `skip` (paths under the layer
// directory), the index, the vectors and the lock file at the top. Each file
// is written whole and flushed (an atomic write), and each directory flushed,
// before the caller swaps the layer and removes the old one. A link is kept
// as a link, never read through.
errs::Status CarryOver(platform::Env& env, const std::string& from, const std::string& to, bool top,
                       const std::function<bool(const std::string&)>& skip) {
  std::vector<platform::DirEntry> entries;
  if (int err = env.ListDir(from, entries); err != 0) {
    return errs::Fail(ReplaceError("carry over " + from, std::error_code(err, std::generic_category())));
  }
  for (const auto& e : entries) {
    const std::string src = from + "/" + e.name;
    const std::string dst = to + "/" + e.name;
    if (top && (e.name == kIndexFile || e.name == kVectorsFile || e.name == kIndexLockFile)) continue;
    platform::FileInfo info;
    if (int err = env.Stat(src, info, /*follow_links=*/false); err != 0) {
      if (err == ENOENT) continue;  // removed meanwhile by a writer of another version
      return errs::Fail(ReplaceError("carry over " + src, std::error_code(err, std::generic_category())));
    }
    if (info.type == platform::FileInfo::Type::kDirectory) {
      if (int err = env.MakeDir(dst, 0700); err != 0 && err != EEXIST) {
        return errs::Fail(ReplaceError("carry over " + src, std::error_code(err, std::generic_category())));
      }
      if (auto r = CarryOver(env, src, dst, false, skip); !r) return r;
    } else if (info.type == platform::FileInfo::Type::kSymlink) {
      std::string target;
      int err = env.ReadLink(src, target);
      if (err == 0) err = env.MakeSymlink(target, dst);
      if (err != 0) return errs::Fail(ReplaceError("carry over " + src, std::error_code(err, std::generic_category())));
    } else if (info.type == platform::FileInfo::Type::kRegular && !skip(src)) {
      auto data = env.ReadBounded(src, {.max_bytes = kMaxCarriedBytes, .follow_links = false});
      if (!data) return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kReplaceOp, data.error(), "carry over " + src));
      if (!data->has_value()) continue;  // removed meanwhile
      if (auto st = env.WriteFileAtomic(dst, (*data)->data, info.mode & 0777); !st) {
        return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kReplaceOp, st.error(), "carry over " + src));
      }
    }
    // Sockets, FIFOs and devices are no layer data: left behind.
  }
  return SyncDir(env, to);
}

}  // namespace

std::string ConsolidatorPrompt(Layer layer) {
  std::string text(res::Resource("consolidator_system.txt"));
  std::string level = layer == Layer::kProject ? "project-level" : "user-level (cross-project)";
  if (auto p = text.find("%s"); p != std::string::npos) text.replace(p, 2, level);
  return text;
}

errs::Result<std::vector<RewrittenMemory>> ParseRewritten(std::string_view reply) {
  std::vector<RewrittenMemory> out;
  auto array = FirstJSONArray(reply);
  if (!array) return out;
  nlohmann::json doc = nlohmann::json::parse(*array, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return errs::Fail(errs::Error::Plain("invalid JSON array of rewritten memories"));
  for (const auto& el : doc) {
    if (el.is_null()) continue;
    if (!el.is_object()) return errs::Fail(errs::Errorf("json: cannot unmarshal {} into a rewritten memory", el.type_name()));
    RewrittenMemory r;
    for (auto [key, dst] : {std::pair{"field", &r.field}, std::pair{"name", &r.name}, std::pair{"body", &r.body}}) {
      auto it = el.find(key);
      if (it == el.end() || it->is_null()) continue;
      if (!it->is_string()) return errs::Fail(errs::Errorf("json: cannot unmarshal {} into field {} of type string", it->type_name(), key));
      *dst = it->get<std::string>();
    }
    if (textutil::TrimSpace(r.body).empty() || textutil::TrimSpace(r.name).empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

Consolidator::Consolidator(std::shared_ptr<FileStore> store, std::shared_ptr<VectorStore> user_vectors,
                           std::shared_ptr<VectorStore> project_vectors, ModelCall model,
                           std::shared_ptr<embedding::Client> embedder)
    : store_(std::move(store)),
      user_vectors_(std::move(user_vectors)),
      project_vectors_(std::move(project_vectors)),
      model_(std::move(model)),
      embedder_(std::move(embedder)) {}

errs::Status Consolidator::Consolidate(const kit::Context& ctx, Layer layer) {
  if (store_ == nullptr || !model_) {
    return errs::Fail(errs::Error::New(errs::Kind::kConfig, kOp, "consolidator missing prerequisites"));
  }
  const std::string dir = store_->DirFor(layer);
  if (dir.empty()) {
    return errs::Fail(errs::Error::New(errs::Kind::kConfig, kReplaceOp, "unknown layer " + std::string(LayerName(layer))));
  }
  auto listed = store_->List(layer);
  if (!listed) return errs::Fail(listed.error());
  if (listed->empty()) return {};

  // What the model sees, file by file: a file that reads differently at the
  // swap was saved again meanwhile and is kept as it then is.
  platform::Env& env = store_->env();
  std::map<std::string, std::string> seen;
  std::string user = "Existing memories:\n\n";
  for (const Memory& m : *listed) {
    if (auto text = env.ReadBounded(m.path, {.max_bytes = kMaxMemoryReadBytes, .follow_links = false}); text && *text) {
      seen[fs::path(m.path).lexically_normal().native()] = (*text)->data;
    }
    user += fmt::format("### {} [{}]\n{}\n\n", m.name, m.description, textutil::TrimSpace(m.body));
  }
  auto reply = model_(ctx, ConsolidatorPrompt(layer), user);
  if (!reply) return errs::Fail(reply.error());
  auto kept = ParseRewritten(*reply);
  if (!kept) return errs::Fail(kept.error());
  if (kept->empty()) return {};

  auto lock = store_->LockLayer(layer);
  if (!lock) return errs::Fail(lock.error());
  // A memory deleted while the model worked is still in its reply: writing
  // the reply would bring it back. Give up this round; the layer stays as
  // it is and the next consolidation works from what is left.
  for (const auto& [path, text] : seen) {
    platform::FileInfo info;
    if (env.Stat(path, info, /*follow_links=*/false) == ENOENT) {
      return errs::Fail(errs::Error::New(errs::Kind::kInternal, kOp,
                                         fmt::format("{} was deleted while the model rewrote the layer; layer left "
                                                     "unchanged",
                                                     fs::path(path).filename().native())));
    }
  }
  const std::string new_dir = dir + ".new";
  (void)env.RemoveTree(new_dir);
  if (auto st = env.EnsurePrivateDir(new_dir); !st) {
    return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kReplaceOp, st.error(), "mkdir"));
  }
  for (const RewrittenMemory& r : *kept) {
    Memory m;
    m.layer = layer;
    m.name = r.name;
    m.type = r.field;
    m.description = r.field;
    m.body = r.body;
    const std::string path = new_dir + "/" + FileName(r.name);
    if (auto st = env.WriteFileAtomic(path, EncodeMemory(m), 0600); !st) {
      return errs::Fail(errs::Error::Wrap(errs::Kind::kInternal, kReplaceOp, st.error(), path));
    }
  }
  if (embedder_ != nullptr) {
    std::vector<std::string> bodies;
    for (const auto& r : *kept) bodies.push_back(r.body);
    auto vecs = embedder_->Embed(ctx, bodies);
    if (vecs && vecs->size() == kept->size()) {
      std::string lines;
      for (size_t i = 0; i < kept->size(); ++i) {
        VectorEntry e;
        e.name = FileStem((*kept)[i].name);
        e.layer = std::string(LayerName(layer));
        e.model = embedder_->Name();
        e.dim = static_cast<int64_t>((*vecs)[i].size());
        e.vec = (*vecs)[i];
        lines += EncodeVectorEntry(e) + "\n";
      }
      (void)env.WriteFileAtomic(new_dir + "/" + kVectorsFile, lines, 0600);
    }
  }
  auto skip = [&](const std::string& p) {
    auto it = seen.find(fs::path(p).lexically_normal().native());
    if (it == seen.end()) return false;  // not shown to the model: keep it
    auto now = env.ReadBounded(p, {.max_bytes = kMaxMemoryReadBytes, .follow_links = false});
    return now && *now && (*now)->data == it->second;  // unchanged since the listing: rewritten
  };
  if (auto st = CarryOver(env, dir, new_dir, true, skip); !st) return st;
  if (auto st = store_->ReplaceLayerDirLocked(*lock, layer, new_dir); !st) return st;
  if (auto vecs = layer == Layer::kUser ? user_vectors_ : project_vectors_) vecs->Reset();
  if (auto st = store_->WriteIndexLocked(*lock, layer); !st) return st;
  return {};
}

}  // namespace pelmo::memory
