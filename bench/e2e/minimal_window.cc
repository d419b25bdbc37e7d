// The reference for the updater's first frame: the least an SDL2 program does to show a window,
// created, filled with one colour and presented once, then kept open until it is told to quit
// or for at most ten seconds.
#include <SDL.h>

int main(int, char**) {
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return 1;
  SDL_Window* window = SDL_CreateWindow("Minimal SDL2 window", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                        400, 120, SDL_WINDOW_SHOWN);
  if (window == nullptr) return 1;
  SDL_Surface* surface = SDL_GetWindowSurface(window);
  if (surface == nullptr) return 1;
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0x20, 0xA0, 0x40));
  SDL_UpdateWindowSurface(window);
  const Uint32 start = SDL_GetTicks();
  SDL_Event event;
  while (SDL_GetTicks() - start < 10000) {
    if (SDL_WaitEventTimeout(&event, 100) && event.type == SDL_QUIT) break;
  }
  SDL_DestroyWindow(window);
  SDL_Quit();
  return 0;
}
