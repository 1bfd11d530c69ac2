def greet():
    return "Hello from the first version"
