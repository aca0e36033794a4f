#include "pkg/jsonkit/reader.h"

namespace pelmo::jsonkit {

template tl::expected<nlohmann::json, std::string> Parse<nlohmann::json>(std::string_view);
template tl::expected<nlohmann::ordered_json, std::string> Parse<nlohmann::ordered_json>(std::string_view);
template std::string Dump<nlohmann::json>(const nlohmann::json&, int);
template std::string Dump<nlohmann::ordered_json>(const nlohmann::ordered_json&, int);

}  // namespace pelmo::jsonkit
