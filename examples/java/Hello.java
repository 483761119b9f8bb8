// A Java server that vek runs through vek-exec: vek-exec puts the listening
// socket on standard input (--stdin), where System.inheritedChannel() finds
// it. Run it as a single source file (java Hello.java); see README.
import java.io.IOException;
import java.net.InetAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;

public class Hello {
    public static void main(String[] args) throws IOException {
        Channel inherited = System.inheritedChannel();
        if (!(inherited instanceof ServerSocketChannel)) {
            System.err.println("no listening socket on standard input (run me through vek-exec --stdin)");
            System.exit(2);
        }
        ServerSocketChannel listener = (ServerSocketChannel) inherited;
        long pid = ProcessHandle.current().pid();
        while (true) {
            try (SocketChannel client = listener.accept()) {
                ByteBuffer request = ByteBuffer.allocate(8192);
                // Read the request head; a client that sends nothing is cut off by its own close.
                while (request.hasRemaining() && client.read(request) > 0) {
                    String seen = new String(request.array(), 0, request.position(), StandardCharsets.ISO_8859_1);
                    if (seen.contains("\r\n\r\n") || seen.contains("\n\n")) break;
                }
                byte[] body = ("java " + pid + "\n").getBytes(StandardCharsets.US_ASCII);
                String head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + body.length
                        + "\r\nConnection: close\r\n\r\n";
                client.write(ByteBuffer.wrap(head.getBytes(StandardCharsets.US_ASCII)));
                client.write(ByteBuffer.wrap(body));
            }
        }
    }
}
