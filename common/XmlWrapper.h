#pragma once
// An object face on libxml2 for the class-based parts: a document that owns
// its tree and cheap node handles into it.
//
// Every parse runs without network access and without entity expansion or
// DTD loading. Entity references stay in the tree as leaves: the walkers never
// descend into them and the content readers skip them, so a document with
// nested entity definitions cannot blow up when it is read.
//
// XmlInitialize must run on the main thread before any worker thread starts.
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace vlCommonClasses {

// Sets libxml2 up for use from several threads. Call once from main() before
// starting threads.
void XmlInitialize();

class CXmlNode {
 public:
  CXmlNode() = default;
  CXmlNode(xmlNodePtr node) : m_node(node) {}  // NOLINT: handles convert freely
  virtual ~CXmlNode() = default;
  CXmlNode(const CXmlNode&) = default;
  CXmlNode& operator=(const CXmlNode&) = default;

  xmlNodePtr GetNode() const { return m_node; }
  bool IsNull() const { return m_node == nullptr; }
  explicit operator bool() const { return m_node != nullptr; }
  // Null for a null node.
  const char* GetName() const;

  CXmlNode GetFirstChild() const;
  CXmlNode GetNext() const;
  // Counting every node type from 0; null when n < 0 or the list is shorter.
  CXmlNode GetChildByIndex(int n) const;
  CXmlNode FindChild(const char* name) const;
  // Null name: this node's own name.
  CXmlNode FindNextSibling(const char* name = nullptr) const;
  bool IsElement() const;
  bool IsComment() const;

  std::string GetAttribute(const char* name) const;
  // Unsigned decimal / hex; the default when the attribute is missing or empty.
  unsigned GetAttributeUInt(const char* name, unsigned defaultValue) const;
  unsigned GetAttributeHex(const char* name, unsigned defaultValue) const;
  // The text of the node and its descendants (UTF-8).
  std::string GetContent() const;
  // The default when the node has no content.
  unsigned GetContentUInt(unsigned defaultValue) const;
  unsigned GetContentHex(unsigned defaultValue) const;
  int GetContentInt(int defaultValue) const;
  std::string GetContentLatin1() const;

  // A new element appended after the existing children.
  CXmlNode NewChild(const char* name);
  // Adds node under this one; adjacent text nodes may merge, so use the result.
  CXmlNode AddChild(const CXmlNode& node);
  // A deep copy attached to no tree.
  CXmlNode Copy() const;
  void SetAttribute(const char* name, const char* value);
  void SetAttribute(const char* name, const std::string& value) {
    SetAttribute(name, value.c_str());
  }
  // The text is stored as text: reserved characters are escaped.
  void SetContent(const char* text);
  void SetContent(const std::string& text) { SetContent(text.c_str()); }
  void SetContentInt(int value);
  void SetContentUInt(unsigned value);
  void SetContentHex(unsigned value);
  void SetContentLatin1(const std::string& text);
  void Unlink();
  // Frees the node and its subtree; the handle becomes null.
  void Free();
  void Delete();

 private:
  xmlNodePtr m_node = nullptr;
};

class CXmlDocument {
 public:
  CXmlDocument() = default;
  virtual ~CXmlDocument();
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // A new document (version "1.0", UTF-8) with a root element of that name.
  void Create(const char* rootName);
  // False for a missing file (the parser is not called) or one that does not parse.
  bool Load(const std::string& path);
  // Parses exactly length bytes.
  bool Parse(const char* text, int length);
  bool Parse(const std::string& text);
  // Takes ownership of the document.
  void Attach(xmlDocPtr document);
  void Free();
  xmlDocPtr GetDocument() const { return m_document; }
  CXmlNode GetRootElement() const;
  void SetFormatted(bool formatted) { m_formatted = formatted; }
  // The whole document with its XML declaration, in the named encoding;
  // indented when formatted. Empty without a document. libxml2's keep-blanks
  // setting is changed for the call, so two threads must not dump at once.
  std::string Dump(const char* encoding) const;

 private:
  bool m_formatted = true;
  xmlDocPtr m_document = nullptr;
};

// The first descendant element with that name, depth first in document order;
// the node itself is not tested.
CXmlNode FindNode(const CXmlNode& node, const char* name);
// The direct child elements with that name, in document order.
std::vector<CXmlNode> GetChildNodes(const CXmlNode& node, const char* name);
std::string Latin1ToUtf8(const std::string& text);
// Stops at the first character Latin-1 cannot hold, keeping what came before.
std::string Utf8ToLatin1(const std::string& text);

}  // namespace vlCommonClasses
