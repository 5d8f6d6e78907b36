package bench;

import com.sun.jna.Callback;
import com.sun.jna.CallbackReference;
import com.sun.jna.CallbackThreadInitializer;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;
import com.sun.jna.Pointer;

/**
 * What a Java developer would write instead of a native plug-in: JNA's direct mapping straight
 * into the storage library's ProcessLibCommand, with Java laying out and patching the packet.
 */
final class JnaPeer {
    private JnaPeer() {}

    static native int ProcessLibCommand(Pointer packet);

    static void bind(String libraryPath) {
        Native.register(JnaPeer.class, NativeLibrary.getInstance(libraryPath));
    }

    /** An ordinary command array with an off-heap twin that the library is given. */
    static final class Command {
        private final byte[] array;
        private final Memory memory;
        private final Pointer packet;
        private final int dataAddress;

        Command(byte[] array) {
            this.array = array;
            memory = new Memory(array.length);
            packet = memory.share(4);
            dataAddress = (int) (Pointer.nativeValue(memory) + 44);
        }

        /** The array in, pData patched, the call, the result word and the answer back out. */
        void send() {
            memory.write(0, array, 0, array.length);
            memory.setInt(36, dataAddress);
            int result = ProcessLibCommand(packet);
            memory.setInt(0, result);
            memory.read(0, array, 0, array.length);
        }
    }

    interface AenCallback extends Callback {
        int invoke(Pointer event);
    }

    /** Copies each event into one Java array and calls an empty Java method with it. */
    static final class Receiver implements AenCallback {
        private final byte[] buffer;
        private final Floor sink = new Floor();

        Receiver(int length, boolean keepAttached) {
            buffer = new byte[length];
            if (keepAttached) {
                Native.setCallbackThreadInitializer(this, new CallbackThreadInitializer(true, false, "jna-aen"));
            }
        }

        @Override
        public int invoke(Pointer event) {
            event.read(0, buffer, 0, buffer.length);
            sink.pluginCallback(buffer);
            return 1;
        }
    }

    private static final int BLOCK = 40;
    private static final int BLOCK_SIZE = 776;
    private static Memory registration;

    /** Registers the receiver as the library's event callback; answers the result code. */
    static int register(AenCallback receiver) {
        Memory m = new Memory(BLOCK + BLOCK_SIZE);
        m.clear();
        long block = Pointer.nativeValue(m) + BLOCK;
        m.setByte(0, (byte) 0);
        m.setByte(1, (byte) 1);
        m.setInt(16, (int) block);
        m.setInt(28, BLOCK_SIZE);
        m.setInt(32, (int) block);
        m.setInt(BLOCK + 772, (int) Pointer.nativeValue(CallbackReference.getFunctionPointer(receiver)));
        registration = m; // the library copies the address, but keep the block while it may look
        return ProcessLibCommand(m);
    }
}
