// Attributes, buffers, samples, the device manager, start-up and faults.
#include <cstdlib>
#include <cstring>

#include "platform/gpu/device.h"
#include "platform/mf/faults.h"
#include "platform/mf/mf.h"
#include "platform/mf/work_queue.h"

namespace tw::mf {

// ---- faults --------------------------------------------------------------
void Faults::reset() {
    // Each field is stored on its own, so a thread that reads during a reset can see some faults
    // cleared and others still set.
    fail_startup = 0;
    refuse_activations = 0;
    fail_set_d3d_manager = 0;
    fail_process_input = 0;
    fail_process_output = 0;
    output_delay = 0;
    flag_corrupt = 0;
    async_error = 0;
    need_input_budget = -1;
    hidden_subtypes = 0;
}

// One instance serves the whole process, built on first use; callers get a reference, so a fault
// set in one place is seen everywhere.
Faults& faults() {
    static Faults f;
    return f;
}

// Uses up one charge of a fault counter. A failed exchange reloads n, so racing callers never
// spend the same charge twice: with a counter of 2 and three callers, two get true and one false.
// Zero and negative counters are left as they are.
bool take_fault(std::atomic<int>& counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) return true;
    }
    return false;
}

// ---- start-up ------------------------------------------------------------
namespace {
std::mutex g_startup_mutex;
int g_startup_count = 0;
std::shared_ptr<WorkQueue> g_started_queue;  // kept alive while started
}  // namespace

Result startup(StartupMode mode) {
    // The fault is taken before the count changes, so a start-up that fails here needs no matching
    // shutdown.
    if (take_fault(faults().fail_startup)) return Result::fail;
    std::lock_guard<std::mutex> lock(g_startup_mutex);
    (void)mode;  // both modes start the same pieces here: the work queue
    // Only the step from 0 to 1 fetches the queue; later calls just raise the count, and as many
    // shutdowns are needed before the queue is let go.
    if (g_startup_count++ == 0) g_started_queue = default_work_queue();
    return Result::ok;
}

Result shutdown() {
    // Declared outside the locked block so that the last reference is dropped after the mutex is
    // released; a queue that ends here does not hold up other start-up calls.
    std::shared_ptr<WorkQueue> release;
    {
        std::lock_guard<std::mutex> lock(g_startup_mutex);
        if (g_startup_count == 0) return Result::unexpected;
        if (--g_startup_count == 0) release = std::move(g_started_queue);
    }
    return Result::ok;  // the queue's thread ends when its last user lets go
}

MediaType coded_size(Subtype subtype, std::uint32_t width, std::uint32_t height) {
    // H.264 and HEVC sizes round up to multiples of 16, others stay as given. For 1920x1080, (1080
    // + 15) / 16 is 68 and 68 * 16 gives 1088, while 1920 is already a multiple. Zero stays zero.
    const std::uint32_t block = subtype == Subtype::h264 || subtype == Subtype::hevc ? 16 : 1;
    const auto up = [block](std::uint32_t v) { return (v + block - 1) / block * block; };
    return MediaType{subtype, up(width), up(height), true};
}

const char* subtype_name(Subtype subtype) {
    switch (subtype) {
    case Subtype::h264: return "H264";
    case Subtype::hevc: return "HEVC";
    case Subtype::nv12: return "NV12";
    case Subtype::i420: return "I420";
    default: return "unknown";
    }
}

// ---- attributes ----------------------------------------------------------
Result Attributes::get_u32(AttrKey key, std::uint32_t& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items_) {
        // A key that holds text counts as not found here, and out keeps its old value.
        if (item.key == key && !item.text) {
            out = item.u32;
            return Result::ok;
        }
    }
    return Result::attribute_not_found;
}

Result Attributes::set_u32(AttrKey key, std::uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : items_) {
        // Matching on the key alone, whatever kind of value it holds, keeps one item per key.
        if (item.key == key) {
            item.u32 = value;
            // Without this reset a key that once held text would still read as text, and get_u32
            // would not find the new number.
            item.text.reset();
            return Result::ok;
        }
    }
    items_.push_back(Item{key, value, std::nullopt});
    return Result::ok;
}

Result Attributes::get_string(AttrKey key, std::string& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : items_) {
        if (item.key == key && item.text) {
            out = *item.text;
            return Result::ok;
        }
    }
    return Result::attribute_not_found;
}

Result Attributes::set_string(AttrKey key, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& item : items_) {
        if (item.key == key) {
            // The old number may stay in the item, but get_u32 skips it as long as text is
            // present.
            item.text = std::move(value);
            return Result::ok;
        }
    }
    items_.push_back(Item{key, 0, std::move(value)});
    return Result::ok;
}

// ---- buffers -------------------------------------------------------------
MemoryBuffer::MemoryBuffer(std::size_t max_length) : bytes_(max_length) {}

Result MemoryBuffer::lock(std::uint8_t*& data, std::size_t& max_length, std::size_t& current_length) {
    // This is a flag, not a mutex: a second lock is refused at once instead of waiting, and the
    // outputs are left untouched.
    if (locked_) return Result::invalid_arg;
    locked_ = true;
    data = bytes_.data();
    max_length = bytes_.size();
    current_length = current_;
    return Result::ok;
}

Result MemoryBuffer::unlock() {
    if (!locked_) return Result::invalid_arg;
    locked_ = false;
    return Result::ok;
}

Result MemoryBuffer::set_current_length(std::size_t length) {
    // The length may equal the capacity but not exceed it; a refused length leaves the current one
    // in place. The lock flag plays no part here.
    if (length > bytes_.size()) return Result::invalid_arg;
    current_ = length;
    return Result::ok;
}

Result create_memory_buffer(std::size_t max_length, std::shared_ptr<MemoryBuffer>& out) {
    out = std::make_shared<MemoryBuffer>(max_length);
    return Result::ok;
}

std::size_t TextureBuffer::current_length() const {
    if (!texture_) return 0;
    const auto& d = texture_->desc();
    // 4:2:0 takes 3/2 bytes a pixel, other formats are counted as 8/2 = 4. A 1920x1088 NV12
    // surface gives 3133440. The cast comes first so that the product is formed in size_t.
    return static_cast<std::size_t>(d.width) * d.height * (gpu::is_yuv420(d.format) ? 3 : 8) / 2;
}

Result TextureBuffer::get_resource(std::shared_ptr<gpu::Texture>& out) const {
    if (!texture_) return Result::no_interface;
    out = texture_;
    return Result::ok;
}

// ---- samples -------------------------------------------------------------
Result Sample::add_buffer(std::shared_ptr<Buffer> buffer) {
    // Refusing null here means that a successful get_buffer yields a real buffer.
    if (!buffer) return Result::pointer;
    buffers_.push_back(std::move(buffer));
    return Result::ok;
}

Result Sample::get_buffer(std::uint32_t index, std::shared_ptr<Buffer>& out) const {
    if (index >= buffers_.size()) return Result::invalid_arg;
    out = buffers_[index];
    return Result::ok;
}

Result Sample::get_time(std::int64_t& out) const {
    // A missing time is reported apart from a time of 0; AvCore::process_input turns it into
    // AV_NOPTS_VALUE.
    if (!time_) return Result::attribute_not_found;
    out = *time_;
    return Result::ok;
}

Result Sample::get_duration(std::int64_t& out) const {
    if (!duration_) return Result::attribute_not_found;
    out = *duration_;
    return Result::ok;
}

Result create_sample(std::shared_ptr<Sample>& out) {
    out = std::make_shared<Sample>();
    return Result::ok;
}

// ---- device manager ------------------------------------------------------
Result DeviceManager::reset_device(const std::shared_ptr<gpu::Device>& device, std::uint32_t token) {
    if (!device) return Result::invalid_arg;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a caller with the token this manager was created with may change the device. Holders of
    // the previous device keep it alive through their own references.
    if (token != token_) return Result::invalid_arg;
    device_ = device;
    return Result::ok;
}

std::shared_ptr<gpu::Device> DeviceManager::device() const {
    // Hands out a shared reference taken under the lock, so a later reset_device cannot end the
    // device while the caller uses it.
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}

Result create_device_manager(std::uint32_t& token, std::shared_ptr<DeviceManager>& out) {
    // The counter is shared by all managers, so one manager's token does not open another until
    // the 32-bit value wraps.
    static std::atomic<std::uint32_t> next_token{0x5a17};
    token = next_token.fetch_add(1);
    out = std::make_shared<DeviceManager>(token);
    return Result::ok;
}

// ---- software transforms: synchronous or asynchronous --------------------
namespace {
// -1 means not decided yet; 0 and 1 are the settled answers.
std::atomic<int> g_software_async{-1};
}

void set_software_async(bool on) { g_software_async = on ? 1 : 0; }

bool software_async() {
    int v = g_software_async.load();
    if (v < 0) {
        const char* env = std::getenv("TW_MF_ASYNC");
        // Only the exact text "1" turns it on; an unset variable or a value such as "true" gives
        // 0.
        int from_env = (env && std::strcmp(env, "1") == 0) ? 1 : 0;
        // Stores the environment's answer only if the value is still -1. If set_software_async ran
        // in between, the exchange fails and the reload below returns that explicit choice. Once
        // settled, the environment is not read again.
        g_software_async.compare_exchange_strong(v, from_env);
        v = g_software_async.load();
    }
    return v == 1;
}

}  // namespace tw::mf
