/*
 * Creates Arrow C array trees whose release callback frees what this library allocated.
 * `share_array` mirrors an existing tree, pointing at its buffers and holding a shared owner
 * alive. `build_array` owns its buffers and shares its children and dictionary through
 * `share_array`, with each child chunk as the owner. Every node, child included, gets its own
 * `TreePrivate`. `release_tree` frees each node's children and dictionary before the node's own
 * block.
 */
#include "host/array_tree.h"

#include "support/error.h"

namespace qv {
namespace {

// Private block of every array this library hands out. Children and the
// dictionary are separate heap structs released with the parent.
struct TreePrivate {
  // Each node of a shared tree holds its own reference, so the source stays alive until every node
  // is released.
  std::shared_ptr<const void> keep;  // shared windows: the source tree
  std::vector<Buffer> owned;         // built arrays: the buffers
  // The `buffers` pointer array handed out through ArrowArray; it lives as long as the node.
  std::vector<const void*> buffer_ptrs;
  std::vector<ArrowArray*> children;
  ArrowArray* dictionary = nullptr;
};

void release_tree(ArrowArray* a) {
  // An already released array has a null `release`, so a second call does nothing.
  if (a == nullptr || a->release == nullptr) return;
  auto* priv = static_cast<TreePrivate*>(a->private_data);
  for (ArrowArray* c : priv->children) {
    if (c->release) c->release(c);
    delete c;
  }
  if (priv->dictionary) {
    if (priv->dictionary->release) priv->dictionary->release(priv->dictionary);
    delete priv->dictionary;
  }
  delete priv;
  // A null `release` is how Arrow marks an array as released.
  a->release = nullptr;
  a->private_data = nullptr;
}

}  // namespace

void share_array(const ArrowArray& src, std::shared_ptr<const void> keep, ArrowArray* out) {
  // A released source has no valid buffers to share.
  QV_ASSERT(src.release != nullptr);
  auto priv = std::make_unique<TreePrivate>();
  priv->buffer_ptrs.assign(src.buffers, src.buffers + src.n_buffers);
  for (int64_t i = 0; i < src.n_children; ++i) {
    auto* c = new ArrowArray{};
    priv->children.push_back(c);
    // `keep` is copied into each child here and moved into this node only after the loop. Moving
    // it earlier would leave the children holding an empty owner.
    share_array(*src.children[i], keep, c);
  }
  if (src.dictionary) {
    priv->dictionary = new ArrowArray{};
    share_array(*src.dictionary, keep, priv->dictionary);
  }
  priv->keep = std::move(keep);
  *out = ArrowArray{};
  out->length = src.length;
  out->null_count = src.null_count;
  out->offset = src.offset;
  out->n_buffers = src.n_buffers;
  out->n_children = src.n_children;
  out->buffers = priv->buffer_ptrs.data();
  // Arrow allows null `children` when `n_children` is 0.
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = priv->dictionary;
  out->release = release_tree;
  out->private_data = priv.release();
}

void build_array(int64_t length, int64_t null_count, std::vector<Buffer> buffers,
                 const std::vector<ChunkPtr>& children, const ChunkPtr& dictionary, ArrowArray* out) {
  auto priv = std::make_unique<TreePrivate>();
  priv->owned = std::move(buffers);
  // An empty Buffer, such as an absent validity bitmap, becomes a null buffer pointer.
  for (auto& b : priv->owned) priv->buffer_ptrs.push_back(b ? b.data() : nullptr);
  for (const auto& child : children) {
    auto* c = new ArrowArray{};
    priv->children.push_back(c);
    share_array(child->array(), child, c);
  }
  if (dictionary) {
    priv->dictionary = new ArrowArray{};
    share_array(dictionary->array(), dictionary, priv->dictionary);
  }
  *out = ArrowArray{};
  out->length = length;
  out->null_count = null_count;
  // Built buffers start at element 0, so the offset is always 0.
  out->offset = 0;
  out->n_buffers = static_cast<int64_t>(priv->buffer_ptrs.size());
  out->n_children = static_cast<int64_t>(priv->children.size());
  out->buffers = priv->buffer_ptrs.data();
  out->children = priv->children.empty() ? nullptr : priv->children.data();
  out->dictionary = priv->dictionary;
  out->release = release_tree;
  out->private_data = priv.release();
}

}  // namespace qv
