// The long-term memory an agent wires when memory.enable is on (Agent's
// memory_wiring.cpp builds it; Close stops its extractor).
#pragma once

#include <memory>
#include <string>

#include "pkg/memory/extractor.h"
#include "pkg/memory/modelcall.h"
#include "pkg/memory/recall.h"

namespace pelmo::memory {
class FileStore;
class VectorStore;
class TemplateSet;
struct MemoryServices;
}  // namespace pelmo::memory

namespace pelmo::agent {

// What New wires when memory is enabled; read-only once built.
struct MemoryWiring {
  std::shared_ptr<memory::FileStore> store;
  std::shared_ptr<memory::VectorStore> user_vectors;
  std::shared_ptr<memory::VectorStore> project_vectors;
  std::shared_ptr<const memory::TemplateSet> templates;
  memory::ModelCall page_model;  // the extractor's client and model
  std::string page_model_name;
  std::unique_ptr<memory::Extractor> extractor;
  std::unique_ptr<memory::Recaller> recaller;  // only with an embedding client
  std::shared_ptr<memory::MemoryServices> services;
};

}  // namespace pelmo::agent
