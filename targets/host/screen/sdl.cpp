// The SDL window: the display scaled up, the pad on the arrows, Enter for Ok,
// Backspace and Escape for Back, each button held as long as its key.
#include "targets/host/screen/sdl.h"

#include <SDL.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "targets/host/hal/display_host.h"
#include "targets/host/screen/frame.h"
#include "targets/host/screen/keys.h"
#include "targets/host/screen/screen_i.h"

namespace host_sdl {

namespace {

constexpr int kFrameWaitMs = 15;

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
};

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

void show(Window& w, const uint8_t* frame) {
    uint32_t pixels[HOST_FRAME_WIDTH * HOST_FRAME_HEIGHT];
    for(unsigned y = 0; y < HOST_FRAME_HEIGHT; y++) {
        for(unsigned x = 0; x < HOST_FRAME_WIDTH; x++) {
            pixels[y * HOST_FRAME_WIDTH + x] = host_frame_pixel(frame, x, y) ? HOST_FRAME_RGB_ON : HOST_FRAME_RGB_OFF;
        }
    }
    SDL_UpdateTexture(w.texture, nullptr, pixels, HOST_FRAME_WIDTH * sizeof(uint32_t));
    SDL_RenderClear(w.renderer);
    SDL_RenderCopy(w.renderer, w.texture, nullptr, nullptr);
    SDL_RenderPresent(w.renderer);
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
    if(w.renderer) {
        // Sharp pixels when scaled.
        SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
        w.texture = SDL_CreateTexture(w.renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING,
                                      HOST_FRAME_WIDTH, HOST_FRAME_HEIGHT);
    }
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
    show(w, frame);
    for(;;) {
        int wait = kFrameWaitMs;
        const uint32_t deadline = buttons.deadline();
        if(deadline != UINT32_MAX) {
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
                    show(w, frame);
                }
            } while(SDL_PollEvent(&event));
        }
        buttons.tick(host_screen::now_ms());
        const uint32_t sends = host_display_send_count();
        if(sends != seen) {
            seen = sends;
            host_display_get_frame(frame);
            show(w, frame);
        }
    }
}

} // namespace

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
        if(opened) run(w);
    }).detach();
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return finished; });
    return ok;
}

} // namespace host_sdl
