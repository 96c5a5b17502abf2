/*
 * Builds the XML documents the core publishes and prints them. Each one starts from
 * WithDeclaration, which holds only the empty declaration. Korvo then appends the root after it,
 * and the builder links a single child under that root. The settings and module status documents
 * carry Delta="0" on the root; the throttle document does not. Elements are created with new and
 * linked in, so the returned document owns them. PrintCompact gives the one-line form that notices
 * carry.
 */
#include "monitor/documents.h"

const char kCoreProtocolVersion[] = "4.11.8.32040";

namespace {

// Empty version, encoding and standalone values print as "<?xml ?>".
TiXmlDocument WithDeclaration() {
  TiXmlDocument document;
  document.LinkEndChild(new TiXmlDeclaration("", "", ""));
  return document;
}

// The root must follow the declaration, so call this after WithDeclaration. The caller links its
// child to the returned pointer, which the document owns.
TiXmlElement* Korvo(TiXmlDocument& document, bool withDelta) {
  auto* root = new TiXmlElement("Korvo");
  if (withDelta) {
    root->SetAttribute("Delta", 0);
  }
  document.LinkEndChild(root);
  return root;
}

}  // namespace

std::string PrintCompact(const TiXmlDocument& document) {
  std::string text;
  // TinyXML's stream operator prints without indentation or newlines, unlike SaveFile.
  text << document;
  return text;
}

TiXmlDocument SettingsDocument(bool throttlingEnabled) {
  TiXmlDocument document = WithDeclaration();
  auto* memory = new TiXmlElement("Memory");
  memory->SetAttribute("ID", kCoreModuleId);
  memory->SetAttribute("Throttling", throttlingEnabled ? 1 : 0);
  Korvo(document, true)->LinkEndChild(memory);
  return document;
}

TiXmlDocument ThrottleDocument(bool throttling, time_t time) {
  TiXmlDocument document = WithDeclaration();
  auto* memory = new TiXmlElement("Memory");
  memory->SetAttribute("ID", kCoreModuleId);
  memory->SetAttribute("Throttling", throttling ? 1 : 0);
  // The full value: a 32-bit print would turn negative in 2038.
  memory->SetAttribute("Time", std::to_string(static_cast<long long>(time)));
  Korvo(document, false)->LinkEndChild(memory);
  return document;
}

TiXmlDocument ModuleStatusDocument(const std::string& executableName,
                                   const std::vector<ModuleEntry>& plugins) {
  TiXmlDocument document = WithDeclaration();
  auto* modules = new TiXmlElement("Modules");
  auto* module = new TiXmlElement("Module");
  module->SetAttribute("Name", "Core");
  module->SetAttribute("Version", kCoreProtocolVersion);
  module->SetAttribute("ID", kCoreModuleId);
  // The core lists itself as the first Plugin of the Module. It has no LoadTime or OpenTime.
  auto* core = new TiXmlElement("Plugin");
  core->SetAttribute("Filename", executableName);
  core->SetAttribute("Opened", 1);
  core->SetAttribute("OpenCode", 0);
  core->SetAttribute("ID", kCoreModuleId);
  module->LinkEndChild(core);
  // Plug-ins follow the core in the vector's order, each with Opened="1".
  for (const ModuleEntry& entry : plugins) {
    auto* plugin = new TiXmlElement("Plugin");
    plugin->SetAttribute("Filename", entry.fileName);
    plugin->SetAttribute("Opened", 1);
    plugin->SetAttribute("OpenCode", entry.openCode);
    // These casts keep the low 32 bits as a signed value: a loadTime of 0x100000005 prints "5",
    // and an id of 0xF0000000 prints "-268435456".
    plugin->SetAttribute("LoadTime", static_cast<int32_t>(entry.loadTime));
    plugin->SetAttribute("OpenTime", static_cast<int32_t>(entry.openTime));
    plugin->SetAttribute("ID", static_cast<int32_t>(entry.id));
    module->LinkEndChild(plugin);
  }
  modules->LinkEndChild(module);
  Korvo(document, true)->LinkEndChild(modules);
  return document;
}
