"""A WebSocket server on loopback, in a thread with its own event loop, for
the tests that need a bridged upstream: LoopbackWebSocketServer(handler)
serves `handler(ws, path)` on a free port until stop()."""
import asyncio
import threading

import websockets


class LoopbackWebSocketServer:
    def __init__(self, handler, tls=None, **options):
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()
        self.thread = threading.Thread(target=self._run, args=(handler, tls, options, ready), daemon=True)
        self.thread.start()
        assert ready.wait(30)

    def _run(self, handler, tls, options, ready):
        asyncio.set_event_loop(self.loop)

        async def start():
            self.server = await websockets.serve(handler, "127.0.0.1", 0, ssl=tls, **options)
            self.port = self.server.sockets[0].getsockname()[1]

        self.loop.run_until_complete(start())
        ready.set()
        self.loop.run_forever()

    def stop(self):
        async def shut():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(30)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(30)
