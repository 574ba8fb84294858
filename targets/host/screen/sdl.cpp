// The SDL window: the display scaled up, the pad on the arrows, Enter for Ok,
// Backspace and Escape for Back, each button held as long as its key.
#include "targets/host/screen/sdl.h"

#include <SDL.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "targets/host/hal/display_host.h"
#include "targets/host/hal/outputs_host.h"
#include "targets/host/screen/frame.h"
#include "targets/host/screen/keys.h"
#include "targets/host/screen/screen_i.h"

namespace host_sdl {

namespace {

// Longest single wait for an event, in milliseconds. Display frames and output changes raise no
// SDL event, so this bound sets how soon the loop notices them.
constexpr int kFrameWaitMs = 15;

// Each handle is made from the one before it and stays null when an earlier step failed, so
// testing the texture covers the whole chain.
struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
};

// When the result is false, the key is left unwritten, so callers must test the result before they
// read it.
bool key_of(SDL_Keycode code, InputKey* key) {
    switch(code) {
    case SDLK_UP:
        *key = InputKeyUp;
        return true;
    case SDLK_DOWN:
        *key = InputKeyDown;
        return true;
    case SDLK_LEFT:
        *key = InputKeyLeft;
        return true;
    case SDLK_RIGHT:
        *key = InputKeyRight;
        return true;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        *key = InputKeyOk;
        return true;
    case SDLK_BACKSPACE:
    case SDLK_ESCAPE:
        *key = InputKeyBack;
        return true;
    default:
        return false;
    }
}

// A dark panel when the backlight is off: each channel at a third.
uint32_t dimmed(uint32_t rgb) {
    // Each channel is cut out and divided before it is shifted back, so no remainder spills into
    // its neighbour: 0xFF9000 becomes 0x553000.
    return ((rgb >> 16 & 0xFF) / 3) << 16 | ((rgb >> 8 & 0xFF) / 3) << 8 | (rgb & 0xFF) / 3;
}

// The LED as a square in the top right corner, the motor as a shaken picture.
void show(Window& w, const uint8_t* frame) {
    // One snapshot serves the whole picture, so backlight, motor and LED agree with each other.
    const HostOutputsState outputs = host_outputs_state();
    const uint32_t on = outputs.backlight ? HOST_FRAME_RGB_ON : dimmed(HOST_FRAME_RGB_ON);
    const uint32_t off = outputs.backlight ? HOST_FRAME_RGB_OFF : dimmed(HOST_FRAME_RGB_OFF);
    uint32_t pixels[HOST_FRAME_WIDTH * HOST_FRAME_HEIGHT];
    for(unsigned y = 0; y < HOST_FRAME_HEIGHT; y++) {
        for(unsigned x = 0; x < HOST_FRAME_WIDTH; x++) {
            pixels[y * HOST_FRAME_WIDTH + x] = host_frame_pixel(frame, x, y) ? on : off;
        }
    }
    // The last argument is the length of a row in bytes, hence the multiplication by the pixel
    // size.
    SDL_UpdateTexture(w.texture, nullptr, pixels, HOST_FRAME_WIDTH * sizeof(uint32_t));
    SDL_SetRenderDrawColor(w.renderer, 0, 0, 0, 255);
    SDL_RenderClear(w.renderer);
    int width = 0, height = 0;
    SDL_GetRendererOutputSize(w.renderer, &width, &height);
    SDL_Rect picture = {0, 0, width, height};
    // The offset flips between 2 and -2 every 20 ms of the SDL clock. The shake is visible only
    // while run() keeps redrawing.
    if(outputs.vibro) picture.x = (SDL_GetTicks() / 20) % 2 ? 2 : -2;
    SDL_RenderCopy(w.renderer, w.texture, nullptr, &picture);
    if(outputs.red || outputs.green || outputs.blue || outputs.blink_color) {
        // With a height of 256 the side is 32, and the square keeps a gap of 16 to the top and
        // right edges.
        const int side = height / 8;
        SDL_Rect led = {width - side - side / 2, side / 2, side, side};
        const uint8_t blink = outputs.blink_color;
        // Blink bits 1, 2 and 4 force red, green and blue to full. A value of 5 gives full red and
        // blue, with green still taken from its own level.
        SDL_SetRenderDrawColor(w.renderer, (blink & 1) ? 255 : outputs.red, (blink & 2) ? 255 : outputs.green,
                               (blink & 4) ? 255 : outputs.blue, 255);
        SDL_RenderFillRect(w.renderer, &led);
    }
    SDL_RenderPresent(w.renderer);
}

// The speaker: a square wave at the tone's frequency and volume, read from
// the outputs model in SDL's audio thread.
struct Speaker {
    // The window thread stores the tone and volume while the audio thread reads them, so both are
    // atomic. The phase belongs to the audio callback alone.
    std::atomic<float> hz{0};
    std::atomic<float> volume{0};
    double phase = 0;
    int rate = 48000;
};

// The length is in bytes, so half of it is the number of 16-bit mono samples. The phase carries
// over between calls, which keeps the wave unbroken across buffers. At 480 Hz and a rate of 48000
// it advances 0.01 per sample, about 100 samples to a period.
void fill_audio(void* context, Uint8* stream, int length) {
    Speaker* speaker = static_cast<Speaker*>(context);
    int16_t* samples = reinterpret_cast<int16_t*>(stream);
    const float hz = speaker->hz.load();
    const float volume = speaker->volume.load();
    for(int i = 0; i < length / 2; i++) {
        int16_t value = 0;
        if(hz > 0 && volume > 0) {
            speaker->phase = std::fmod(speaker->phase + hz / speaker->rate, 1.0);
            value = static_cast<int16_t>((speaker->phase < 0.5 ? 1 : -1) * volume * 8000);
        }
        samples[i] = value;
    }
}

// Silent, and logged only, when there is no sound device.
void open_speaker(Speaker& speaker) {
    if(SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
    SDL_AudioSpec want = {};
    want.freq = speaker.rate;
    want.format = AUDIO_S16SYS;
    want.channels = 1;
    want.samples = 512;
    want.callback = fill_audio;
    want.userdata = &speaker;
    SDL_AudioSpec have = {};
    // With no format changes allowed, SDL converts for the device, so fill_audio can count on
    // 16-bit mono.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if(device == 0) return;
    // A newly opened device is paused, so the rate is in place before the callback first uses it.
    speaker.rate = have.freq;
    SDL_PauseAudioDevice(device, 0);
}

bool open_window(Window& w, unsigned scale, char* error, size_t error_size) {
    // Ctrl+C and SIGTERM stay the simulator's.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if(SDL_Init(SDL_INIT_VIDEO) != 0) {
        snprintf(error, error_size, "%s", SDL_GetError());
        return false;
    }
    w.window = SDL_CreateWindow("Nimbal", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                (int)(HOST_FRAME_WIDTH * scale), (int)(HOST_FRAME_HEIGHT * scale), 0);
    if(w.window) w.renderer = SDL_CreateRenderer(w.window, -1, 0);
    // SDL reads the scale quality hint when a texture is created, so the hint has to be set before
    // that call.
    if(w.renderer) {
        // Sharp pixels when scaled.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
        w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                      HOST_FRAME_WIDTH, HOST_FRAME_HEIGHT);
    }
    // The error text is copied out before SDL_Quit, which may discard it.
    if(!w.texture) {
        snprintf(error, error_size, "%s", SDL_GetError());
        SDL_Quit();
        return false;
    }
    return true;
}

[[noreturn]] void run(Window& w) {
    host_keys::ButtonDriver buttons(host_screen::set_button, nullptr);
    uint8_t frame[HOST_FRAME_SIZE] = {};
    uint32_t seen = 0;
    // The audio thread keeps a pointer to this object, so it must not live in a frame that could
    // end.
    static Speaker speaker;
    open_speaker(speaker);
    uint64_t seen_outputs = 0;
    show(w, frame);
    for(;;) {
        int wait = kFrameWaitMs;
        const uint32_t deadline = buttons.deadline();
        if(deadline != UINT32_MAX) {
            // The signed difference survives the clock's wrap: a deadline of 5 seen at 0xFFFFFFFB
            // leaves 10 ms. An overdue deadline gives a wait of zero.
            const int32_t left = (int32_t)(deadline - host_screen::now_ms());
            if(left < wait) wait = left < 0 ? 0 : left;
        }
        SDL_Event event;
        if(SDL_WaitEventTimeout(&event, wait)) {
            do {
                InputKey key;
                if(event.type == SDL_QUIT) {
                    // Closing the window ends the simulator, as Ctrl+C does.
                    kill(getpid(), SIGTERM);
                } else if(event.type == SDL_KEYDOWN && !event.key.repeat && key_of(event.key.keysym.sym, &key)) {
                    buttons.down(key, host_screen::now_ms());
                } else if(event.type == SDL_KEYUP && key_of(event.key.keysym.sym, &key)) {
                    buttons.up(key, host_screen::now_ms());
                } else if(event.type == SDL_WINDOWEVENT) {
                    // The last fetched frame is drawn again, because a window event may mean that
                    // the picture on screen was lost.
                    show(w, frame);
                }
            } while(SDL_PollEvent(&event));
        }
        // Runs on every pass, after a timeout too, since the wait may have been shortened to meet
        // this driver's deadline.
        buttons.tick(host_screen::now_ms());
        const uint32_t sends = host_display_send_count();
        uint64_t outputs_serial = 0;
        // Called for the serial it hands back; the result is ignored.
        host_outputs_log(UINT64_MAX, &outputs_serial);
        const HostOutputsState outputs = host_outputs_state();
        speaker.hz.store(outputs.tone_hz);
        speaker.volume.store(outputs.volume);
        // A running motor forces a redraw on each pass, since the shake depends on time and not on
        // a new frame.
        if(sends != seen || outputs_serial != seen_outputs || outputs.vibro) {
            seen = sends;
            seen_outputs = outputs_serial;
            // The send count was read before the frame is fetched. A frame sent in between is
            // therefore drawn again on the next pass and not missed.
            host_display_get_frame(frame);
            show(w, frame);
        }
    }
}

} // namespace

// The thread works on this function's locals and on the caller's error buffer by reference, so the
// function must not return before the thread reports its result.
bool start(unsigned scale, char* error, size_t error_size) {
    // SDL wants its window used from the thread that made it.
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::thread([&] {
        host_screen::block_front_end_signals();
        static Window w;
        const bool opened = open_window(w, scale, error, error_size);
        {
            // Notified under the lock: the waiter's locals live until it is released.
            std::lock_guard guard(lock);
            ok = opened;
            finished = true;
            done.notify_one();
        }
        // From here on the thread may use just its own variables, because start() may have
        // returned and taken the captured ones with it.
        if(opened) run(w);
    }).detach();
    std::unique_lock guard(lock);
    // The flag covers both a spurious wake-up and a thread that finished before the wait began.
    done.wait(guard, [&] { return finished; });
    return ok;
}

} // namespace host_sdl
